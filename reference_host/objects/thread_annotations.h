// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and
// the host's mutex and its scoped lock, annotated with them.
//
// Under other compilers the annotations expand to nothing. The
// `thread-safety` preset builds the host with clang, -Wthread-safety,
// -Wthread-safety-beta and -Werror, so a field read or written without the
// mutex named beside it (KVXH_GUARDED_BY), a function called without the
// mutex it requires (KVXH_REQUIRES) or with one it must not hold
// (KVXH_EXCLUDES), or two mutexes taken in one function against their stated
// order (KVXH_ACQUIRED_AFTER), fails the build.
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so the
// host's classes guard their fields with a BasicMutex and take it with a
// MutexLock:
//
//   Mutex mutex_;
//   std::condition_variable cv_;
//   bool done_ KVXH_GUARDED_BY(mutex_) = false;
//   ...
//   MutexLock lock(&mutex_);
//   while (!done_) lock.Wait(cv_);
//
// A wait takes no predicate: the analysis checks a lambda as a function of
// its own, which holds no mutex, so a predicate that reads guarded fields
// would not pass. Loop on the condition instead, as above; the loop reads
// the fields with the mutex held, which the analysis sees.
//
// A MutexLock over a Mutex holds a std::unique_lock<std::mutex>, so it waits
// on a plain std::condition_variable at that one's cost; over any other
// Lockable (the ZeroMQ transport's adaptive mutex) it waits on a
// std::condition_variable_any.
//
// The plug-in has annotations of its own (src/messaging/thread_annotations.h)
// over the host framework's mutex. This wing sees only the plug-in's public
// headers, and those are not its business, so it keeps its own, under their
// own prefix: a unit that includes both gets no clash.
#ifndef KVX_REFHOST_OBJECTS_THREAD_ANNOTATIONS_H_
#define KVX_REFHOST_OBJECTS_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KVXH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVXH_THREAD_ANNOTATION(x)
#endif

#define KVXH_CAPABILITY(name) KVXH_THREAD_ANNOTATION(capability(name))
#define KVXH_SCOPED_CAPABILITY KVXH_THREAD_ANNOTATION(scoped_lockable)
#define KVXH_GUARDED_BY(lock) KVXH_THREAD_ANNOTATION(guarded_by(lock))
#define KVXH_PT_GUARDED_BY(lock) KVXH_THREAD_ANNOTATION(pt_guarded_by(lock))
#define KVXH_ACQUIRED_AFTER(...) \
  KVXH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KVXH_REQUIRES(...) \
  KVXH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KVXH_EXCLUDES(...) KVXH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KVXH_ACQUIRE(...) \
  KVXH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KVXH_RELEASE(...) \
  KVXH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KVXH_RETURN_CAPABILITY(lock) KVXH_THREAD_ANNOTATION(lock_returned(lock))

namespace kvxhost {

// A mutex the analysis knows as a capability: `Native` (std::mutex, or
// another Lockable) with no operations of its own. It is taken only through
// a MutexLock.
template <typename Native>
class KVXH_CAPABILITY("mutex") BasicMutex {
 public:
  constexpr BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

 private:
  template <typename>
  friend class MutexLock;
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;

// Holds a BasicMutex from construction to destruction, except between an
// Unlock and the next Lock, and while a Wait sleeps (the mutex is held again
// when Wait returns, as with any condition variable).
template <typename Native>
class KVXH_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(BasicMutex<Native>* mutex) KVXH_ACQUIRE(mutex)
      : lock_(mutex->native_) {}
  ~MutexLock() KVXH_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KVXH_RELEASE() { lock_.unlock(); }
  void Lock() KVXH_ACQUIRE() { lock_.lock(); }

  // Sleeps on `cv` until notified (or woken spuriously: callers loop on
  // their condition).
  template <typename Cv>
  void Wait(Cv& cv) {
    cv.wait(lock_);
  }
  // As Wait, but at most until `deadline`; false when it passed.
  template <typename Cv, typename Clock, typename Duration>
  bool WaitUntil(Cv& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<Native> lock_;
};

template <typename Native>
MutexLock(BasicMutex<Native>*) -> MutexLock<Native>;

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_THREAD_ANNOTATIONS_H_
