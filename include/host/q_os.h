// Synchronisation primitives of the host's `q_os` library, namespace MOSRA2.
//
// Semantics, which the plug-in relies on:
//
// * CThreadMutex is re-entrant. The thread that holds it may acquire it
//   again without blocking; it is free only after as many Release calls as
//   Acquire calls. Every Acquire is matched by a Release on every path;
//   CAutoMutex does that for a scope.
//
// * CEvent is a manual-reset event. Set() leaves it set until Reset(), so a
//   Set() that comes before anyone waits is never lost: a later Wait()
//   answers EVENT_SIGNALED at once. Wait() does not clear the signal.
//
// * Wait(timeout) takes milliseconds. A timeout of 0 polls: it answers at
//   once whether the event is set. A negative timeout waits without limit.
//   Waiting blocks the thread; nothing spins.
//
// Lifetime: neither class may be destroyed while another thread uses it.
#ifndef KVX_HOST_Q_OS_H_
#define KVX_HOST_Q_OS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace MOSRA2 {

// Answers of CEvent::Wait. Callers compare with EVENT_SIGNALED only.
enum EVENTS : int32_t {
  EVENT_SIGNALED = 0,
  EVENT_TIMEOUT = 1,
};

class CThreadMutex {
 public:
  CThreadMutex() = default;
  ~CThreadMutex() = default;
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a CThreadMutex for the scope of the object.
class CAutoMutex {
 public:
  explicit CAutoMutex(CThreadMutex* mutex) : mutex_(mutex) {
    mutex_->Acquire();
  }
  ~CAutoMutex() { mutex_->Release(); }
  CAutoMutex(const CAutoMutex&) = delete;
  CAutoMutex& operator=(const CAutoMutex&) = delete;

 private:
  CThreadMutex* const mutex_;
};

class CEvent {
 public:
  // `initially_set` false makes a reset event.
  explicit CEvent(bool initially_set) : set_(initially_set) {}
  ~CEvent() = default;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  int Set() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      set_ = true;
    }
    cv_.notify_all();
    return 0;
  }

  int Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = false;
    return 0;
  }

  EVENTS Wait(int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout_ms < 0) {
      cv_.wait(lock, [this] { return set_; });
      return EVENT_SIGNALED;
    }
    const bool signalled = cv_.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
    return signalled ? EVENT_SIGNALED : EVENT_TIMEOUT;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;  // guarded by mutex_
};

}  // namespace MOSRA2

#endif  // KVX_HOST_Q_OS_H_
