// The timed pool behind the service stage and the soak's delivering
// threads: jobs run when due, in due order, and Stop hands back the rest.
#include "stage/timed_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kvxtest {
namespace {

using Pool = kvxhost::TimedPool<int>;
using std::chrono::milliseconds;

TEST(TimedPoolTest, RunsJobsInDueOrderNotPushOrder) {
  std::mutex mutex;
  std::vector<int> ran;  // guarded by mutex
  Pool pool(1, [&](int& job) {
    std::lock_guard<std::mutex> guard(mutex);
    ran.push_back(job);
  });
  const auto now = Pool::Clock::now();
  // Pushed latest-first; equal due times keep their push order.
  ASSERT_EQ(pool.Push(now + milliseconds(60), 4), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(now + milliseconds(40), 2), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(now + milliseconds(40), 3), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(now + milliseconds(20), 1), Pool::PushResult::kQueued);
  pool.Drain();
  EXPECT_GE(Pool::Clock::now() - now, milliseconds(60)) << "ran before due";
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TimedPoolTest, StopReturnsWhatNeverRanAndRefusesLaterJobs) {
  std::atomic<int> runs{0};
  Pool pool(2, [&](int&) { runs.fetch_add(1); });
  const auto later = Pool::Clock::now() + std::chrono::hours(1);
  ASSERT_EQ(pool.Push(later, 7), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(later - milliseconds(1), 6), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(Pool::Clock::now(), 5), Pool::PushResult::kQueued);
  // The due job runs; the two far ones are handed back, earliest first.
  while (runs.load() == 0) std::this_thread::yield();
  EXPECT_EQ(pool.Stop(), (std::vector<int>{6, 7}));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(pool.Push(Pool::Clock::now(), 8), Pool::PushResult::kStopped);
  EXPECT_TRUE(pool.Stop().empty()) << "a second Stop has nothing";
  pool.Drain();  // returns at once once stopped
}

// A bounded pool refuses a job while its bound of jobs waits, and takes one
// again once a waiting job has run; jobs running do not count.
TEST(TimedPoolTest, BoundRefusesPastItsSizeAndFreesAsJobsRun) {
  std::atomic<int> runs{0};
  Pool pool(1, [&](int&) { runs.fetch_add(1); }, /*max_queued=*/2);
  const auto soon = Pool::Clock::now() + milliseconds(30);
  ASSERT_EQ(pool.Push(soon, 1), Pool::PushResult::kQueued);
  ASSERT_EQ(pool.Push(soon, 2), Pool::PushResult::kQueued);
  EXPECT_EQ(pool.Push(soon, 3), Pool::PushResult::kFull);
  pool.Drain();
  EXPECT_EQ(runs.load(), 2) << "the refused job must not run";
  EXPECT_EQ(pool.Push(Pool::Clock::now(), 4), Pool::PushResult::kQueued);
  pool.Drain();
  EXPECT_EQ(runs.load(), 3);
}

// Jobs pushed from the pool's own threads are waited for by Drain too, and
// every job runs exactly once across the threads.
TEST(TimedPoolTest, DrainWaitsForJobsPushedByJobs) {
  constexpr int kChains = 8;
  constexpr int kLength = 50;
  std::atomic<int> runs{0};
  Pool* self = nullptr;
  Pool pool(4, [&](int& left) {
    runs.fetch_add(1);
    if (left > 1) self->Push(Pool::Clock::now(), left - 1);
  });
  self = &pool;
  for (int i = 0; i < kChains; ++i) pool.Push(Pool::Clock::now(), kLength);
  pool.Drain();
  EXPECT_EQ(runs.load(), kChains * kLength);
}

}  // namespace
}  // namespace kvxtest
