// Synchronisation primitives of the host's `q_os` library, namespace MOSRA2.
//
// Semantics, which the plug-in relies on:
//
// * CThreadMutex is re-entrant. The thread that holds it may acquire it
//   again without blocking; it is free only after as many Release calls as
//   Acquire calls. Every Acquire is matched by a Release on every path;
//   CAutoMutex does that for a scope. Acquire has acquire ordering and the
//   last Release release ordering, as for any mutex.
//
// * CEvent is a manual-reset event. Set() leaves it set until Reset(), so a
//   Set() that comes before anyone waits is never lost: a later Wait()
//   answers EVENT_SIGNALED at once. Wait() does not clear the signal.
//   Everything the setting thread wrote before Set() is visible to a thread
//   whose Wait() answered EVENT_SIGNALED.
//
// * Wait(timeout) takes milliseconds. A timeout of 0 polls: it answers at
//   once whether the event is set. A negative timeout waits without limit.
//
// Cost. Both classes are a 32-bit word driven by atomic operations, and a
// futex on which a thread parks when it has to wait. Uncontended, Acquire and
// Release are one atomic operation each; Set costs one atomic store and a
// load when nobody waits, and a wake call when someone does. A waiter (and a
// contended Acquire) first spins for a bounded time, a few microseconds
// (each class's bounds are beside its code), since an answer delivered by a thread running on
// another core usually comes sooner than a sleep and a wake would take;
// after that it sleeps in the kernel and uses no CPU until it is woken or
// times out.
//
// Lifetime: neither class may be destroyed while another thread uses it.
//
// Everything below the public operations (the spin bounds, the words, the
// helpers in `internal`) is how this implementation meets the contract, not
// part of it.
#ifndef KVX_HOST_Q_OS_H_
#define KVX_HOST_Q_OS_H_

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace MOSRA2 {

struct CEventTestHooks;

// Answers of CEvent::Wait. Callers compare with EVENT_SIGNALED only.
enum EVENTS : int32_t {
  EVENT_SIGNALED = 0,
  EVENT_TIMEOUT = 1,
};

namespace internal {

inline int64_t NowNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Parks while *word == expected, at most `relative_ns` (negative: no
// limit). May return early or spuriously; callers re-check.
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
                      int64_t relative_ns) {
  timespec ts;
  timespec* timeout = nullptr;
  if (relative_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(relative_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(relative_ns % 1000000000);
    timeout = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
          expected, timeout, nullptr, 0);
}

inline void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE,
          count, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "a futex word is a plain 32-bit integer");

// A value unique to each live thread: its thread pointer, one register
// read. A thread_local would do, but in a library loaded with dlopen each
// access to one is a call into the dynamic linker (__tls_get_addr), too much
// for every Acquire. CEvent's spin budget is a thread_local all the same: it
// is read only on a wait that has to spin, which lasts microseconds.
inline uintptr_t ThreadTag() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}

}  // namespace internal

class CThreadMutex {
 public:
  CThreadMutex() = default;
  ~CThreadMutex() = default;
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  void Acquire() {
    const uintptr_t self = internal::ThreadTag();
    // Only this thread ever stores its own tag, so a relaxed read that sees
    // it proves this thread holds the mutex. (A thread's tag may be reused
    // only after the thread has ended, and a thread ends holding nothing.)
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      AcquireSlow();
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  void Release() {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      internal::FutexWake(&state_, 1);
    }
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, a thread may be parked
  // How long a contended Acquire spins before it parks. Locks are held for a
  // few hundred nanoseconds at most, so a short spin finds most of them free.
  static constexpr int64_t kSpinNanoseconds = 2000;

  void AcquireSlow() {
    const int64_t spin_until = internal::NowNanoseconds() + kSpinNanoseconds;
    for (int i = 1;; ++i) {
      uint32_t expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kLocked,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      internal::CpuRelax();
      if ((i & 63) == 0 && internal::NowNanoseconds() > spin_until) break;
    }
    // Announce a parked thread; whoever holds the mutex wakes one on Release.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      internal::FutexWait(&state_, kContended, -1);
    }
  }

  std::atomic<uint32_t> state_{kFree};
  std::atomic<uintptr_t> owner_{0};  // the holder's ThreadTag, or 0
  int32_t depth_ = 0;  // written only by the holder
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
  explicit CEvent(bool initially_set) : word_(initially_set ? kSet : kReset) {}
  ~CEvent() = default;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  int Set() {
    if (Signal()) WakeWaiters();
    return 0;
  }

  // Set in two steps, for a caller that signals while it holds a lock and
  // would rather not make the wake-up call under it. Signal() sets the event
  // and answers whether a waiter may be parked; if so, WakeWaiters() wakes
  // them, after the lock is let go. A WakeWaiters() that comes late, after
  // the event was reset and is waited on again, is only a spurious wake-up:
  // Wait re-checks the event and parks again.
  bool Signal() {
    // Sequentially consistent with the waiter's announcement: either the
    // waiter sees the signal before it parks, or this sees the waiter.
    word_.store(kSet, std::memory_order_seq_cst);
    return waiters_.load(std::memory_order_seq_cst) != 0;
  }
  void WakeWaiters() { internal::FutexWake(&word_, INT_MAX); }

  int Reset() {
    word_.store(kReset, std::memory_order_release);
    return 0;
  }

  EVENTS Wait(int32_t timeout_ms) {
    if (IsSet()) return EVENT_SIGNALED;
    if (timeout_ms == 0) return EVENT_TIMEOUT;
    const int64_t start = internal::NowNanoseconds();
    const int64_t limit_ns =
        timeout_ms < 0 ? -1 : static_cast<int64_t>(timeout_ms) * 1000000;
    int64_t& budget = SpinBudget();
    const int64_t spin_ns =
        limit_ns < 0 || limit_ns > budget ? budget : limit_ns;
    for (int i = 1;; ++i) {
      if (IsSet()) {
        budget = budget * 2 > kSpinMaxNanoseconds
                     ? kSpinMaxNanoseconds
                     : budget * 2;
        return EVENT_SIGNALED;
      }
      // Past the first stretch, yield between checks: on a machine with
      // more runnable threads than cores the thread that will set the event
      // may be waiting for this core.
      if (i < kPureSpins) {
        internal::CpuRelax();
      } else {
        sched_yield();
      }
      if ((i & 15) == 0 && internal::NowNanoseconds() - start >= spin_ns) break;
    }
    budget = budget / 2 < kSpinMinNanoseconds
                 ? kSpinMinNanoseconds
                 : budget / 2;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    EVENTS answer = EVENT_TIMEOUT;
    for (;;) {
      if (word_.load(std::memory_order_seq_cst) == kSet) {
        answer = EVENT_SIGNALED;
        break;
      }
      int64_t remaining = -1;
      if (limit_ns >= 0) {
        remaining = limit_ns - (internal::NowNanoseconds() - start);
        if (remaining <= 0) break;
      }
      internal::FutexWait(&word_, kReset, remaining);
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return answer;
  }

 private:

  // For tests only (tests/support/q_os_hooks.h): whether a thread is parked
  // or about to park, past its spin.
  friend struct CEventTestHooks;

  static constexpr uint32_t kReset = 0;
  static constexpr uint32_t kSet = 1;
  // Bounds of a waiter's spin before it parks. Each thread adapts its own
  // spin between them: it doubles after a wait that the spin satisfied and
  // halves after one that had to park. A thread whose answers come quickly
  // (from a thread running on another core) so never sleeps, and one whose
  // answers come late soon spins only briefly and uses no CPU while it is
  // parked: the spin stays long only while at least half of the waits that
  // spin end in it. (A gentler cut, by an eighth, kept the spin long while
  // nine waits in ten parked: on a pipelined connection that was CPU spent
  // for nothing on most waits.)
  static constexpr int64_t kSpinMinNanoseconds = 500;
  static constexpr int64_t kSpinMaxNanoseconds = 16000;
  // Checks spun before the spin starts to yield the core between them, for
  // machines with more runnable threads than cores.
  static constexpr int kPureSpins = 64;

  bool IsSet() const { return word_.load(std::memory_order_acquire) == kSet; }
  // The calling thread's current spin, shared by all events it waits on. A
  // thread_local: reached only on a wait that has to spin (see ThreadTag).
  static int64_t& SpinBudget() {
    static thread_local int64_t budget = kSpinMaxNanoseconds;
    return budget;
  }

  std::atomic<uint32_t> word_;
  std::atomic<uint32_t> waiters_{0};  // threads past their spin
};

}  // namespace MOSRA2

#endif  // KVX_HOST_Q_OS_H_
