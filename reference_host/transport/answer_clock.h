// When a transport pipe last received an answer, and the wait until
// answers have stopped coming (the host's end of a run: late answers are
// let in before the books are read).
//
// Mark is called on the receiving threads, WaitQuiet on any other; the
// time is one relaxed atomic, so neither takes a lock.
#ifndef KVX_REFHOST_TRANSPORT_ANSWER_CLOCK_H_
#define KVX_REFHOST_TRANSPORT_ANSWER_CLOCK_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kvxhost {

class AnswerClock {
 public:
  using Clock = std::chrono::steady_clock;

  // An answer arrived now.
  void Mark() {
    last_.store(Clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
  }

  // Blocks until no answer has arrived for `quiet_ms`, at most `max_ms`.
  void WaitQuiet(int quiet_ms, int max_ms) const {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(max_ms);
    const Clock::duration quiet = std::chrono::milliseconds(quiet_ms);
    // Counted from now at the earliest: an answer may be on its way already.
    const Clock::rep start = Clock::now().time_since_epoch().count();
    for (;;) {
      const Clock::rep last =
          std::max(start, last_.load(std::memory_order_relaxed));
      const Clock::time_point until =
          Clock::time_point(Clock::duration(last)) + quiet;
      const Clock::time_point now = Clock::now();
      if (now >= until || now >= deadline) return;
      std::this_thread::sleep_until(std::min(until, deadline));
    }
  }

 private:
  std::atomic<Clock::rep> last_{0};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ANSWER_CLOCK_H_
