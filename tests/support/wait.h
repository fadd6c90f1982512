// Waiting in tests: on the condition that shows what a test checks, with a
// deadline, never for a fixed time. The deadline only bounds how long a
// fault may take to show; a passing test waits exactly as long as the code
// under test takes.
//
//   * Condition: state that the test's own doubles change, under
//     mutex(), and announce (Notify). A waiter wakes at each change.
//   * WaitUntil(done): state that nothing announces (the counters of the
//     code under test); checked every millisecond.
//
// "Nothing more arrives" is checked the same way: a bounded wait for the
// condition that would show the fault (the count changing), whose deadline
// is the quiet period, and which must run out: EXPECT_FALSE(WaitUntil(...)).
#ifndef KVX_TESTS_SUPPORT_WAIT_H_
#define KVX_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kvxtest {

// How long a test waits for what it expects before it fails.
constexpr std::chrono::milliseconds kWaitLimit{10000};

class Condition {
 public:
  // Guards the state waited on; changes are made under it.
  std::mutex& mutex() { return mutex_; }
  // Wakes every waiter; call after a change made under mutex().
  void Notify() { changed_.notify_all(); }
  // Blocks until `done()`, checked under mutex(), holds or `limit` has
  // passed; answers done(). Requires: mutex() not held by the caller.
  template <typename Done>
  bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, std::forward<Done>(done));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Checks `done()` every millisecond until it holds or `limit` has passed;
// answers done(). For state that no Condition announces.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_WAIT_H_
