// The synchronisation primitives the agent locks and waits with.
#include "host/q_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

namespace MOSRA2 {
namespace {

TEST(CThreadMutexTest, IsReentrantAndFreeAfterMatchingReleases) {
  CThreadMutex mutex;
  mutex.Acquire();
  {
    CAutoMutex again(&mutex);  // would deadlock if not re-entrant
  }
  std::atomic<bool> other_got_it{false};
  CEvent taken(false);
  std::thread other([&] {
    CAutoMutex hold(&mutex);
    other_got_it = true;
    taken.Set();
  });
  // Still held once: the other thread must not get in.
  EXPECT_NE(taken.Wait(50), EVENT_SIGNALED);
  EXPECT_FALSE(other_got_it.load());
  mutex.Release();
  EXPECT_EQ(taken.Wait(-1), EVENT_SIGNALED);
  other.join();
  EXPECT_TRUE(other_got_it.load());
}

// Each row: the timeout, whether the event is set before the wait, whether
// another thread sets it during the wait, and the expected answer.
struct WaitCase {
  int32_t timeout_ms;
  bool set_before;
  bool set_during;
  bool expect_signalled;
};

// Readable and stable in test names and failure messages.
std::string WaitCaseName(const WaitCase& c) {
  std::string name = c.timeout_ms < 0 ? std::string("NoLimit")
                                      : "Limit" + std::to_string(c.timeout_ms) +
                                            "ms";
  if (c.set_before) name += "_SetBefore";
  if (c.set_during) name += "_SetDuring";
  return name;
}
void PrintTo(const WaitCase& c, std::ostream* os) { *os << WaitCaseName(c); }

class CEventWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CEventWaitTest, AnswersAsTheRowSays) {
  const WaitCase& c = GetParam();
  CEvent event(false);
  if (c.set_before) event.Set();
  std::thread setter;
  if (c.set_during) setter = std::thread([&] { event.Set(); });
  const EVENTS answer = event.Wait(c.timeout_ms);
  if (setter.joinable()) setter.join();
  EXPECT_EQ(answer == EVENT_SIGNALED, c.expect_signalled);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, CEventWaitTest,
    ::testing::Values(
        WaitCase{0, false, false, false},     // a poll of a reset event
        WaitCase{0, true, false, true},       // a poll sees an earlier Set
        WaitCase{20, false, false, false},    // times out
        WaitCase{20, true, false, true},      // a Set before the wait is kept
        WaitCase{-1, true, false, true},      // no limit, already set
        WaitCase{-1, false, true, true},      // no limit, set by another thread
        WaitCase{10000, false, true, true}),  // ends at the Set, not the limit
    [](const ::testing::TestParamInfo<WaitCase>& info) {
      return WaitCaseName(info.param);
    });

TEST(CEventTest, StaysSetUntilReset) {
  CEvent event(false);
  event.Set();
  EXPECT_EQ(event.Wait(0), EVENT_SIGNALED);
  EXPECT_EQ(event.Wait(0), EVENT_SIGNALED) << "Wait does not clear the signal";
  event.Reset();
  EXPECT_NE(event.Wait(0), EVENT_SIGNALED);
}

}  // namespace
}  // namespace MOSRA2
