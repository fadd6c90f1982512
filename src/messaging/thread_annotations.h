// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and
// the one lock type the messaging code takes, annotated with them.
//
// Under other compilers the annotations expand to nothing. The `thread-safety`
// preset builds the plug-in with clang, -Wthread-safety and -Werror, so a
// field read or written without the lock named beside it, or a lock taken in
// the wrong place, fails the build.
#ifndef KVX_MESSAGING_THREAD_ANNOTATIONS_H_
#define KVX_MESSAGING_THREAD_ANNOTATIONS_H_

#include "host/q_os.h"

#if defined(__clang__)
#define KVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVX_THREAD_ANNOTATION(x)
#endif

#define KVX_CAPABILITY(name) KVX_THREAD_ANNOTATION(capability(name))
#define KVX_SCOPED_CAPABILITY KVX_THREAD_ANNOTATION(scoped_lockable)
#define KVX_GUARDED_BY(lock) KVX_THREAD_ANNOTATION(guarded_by(lock))
#define KVX_REQUIRES(...) \
  KVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KVX_ACQUIRE(...) \
  KVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KVX_RELEASE(...) \
  KVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KVX_NO_THREAD_SAFETY_ANALYSIS \
  KVX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace commagent {

// The host's CThreadMutex as an annotated capability. It stays re-entrant,
// but the messaging code never takes one of these twice on a thread.
class KVX_CAPABILITY("mutex") Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() KVX_ACQUIRE() { mutex_.Acquire(); }
  void Release() KVX_RELEASE() { mutex_.Release(); }

 private:
  MOSRA2::CThreadMutex mutex_;
};

// Holds a Lock for the scope of the object.
class KVX_SCOPED_CAPABILITY LockHold {
 public:
  explicit LockHold(Lock* lock) KVX_ACQUIRE(lock) : lock_(lock) {
    lock_->Acquire();
  }
  ~LockHold() KVX_RELEASE() { lock_->Release(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  Lock* const lock_;
};

}  // namespace commagent

#endif  // KVX_MESSAGING_THREAD_ANNOTATIONS_H_
