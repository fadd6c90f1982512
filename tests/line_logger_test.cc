// The logger that must never hold up its callers: a full output costs
// lines, and peers' lines are rate-limited.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "transport/line_logger.h"

namespace {

TEST(LineLoggerTest, AFullPipeCostsLinesNeverTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  kvxhost::LineLoggerOptions o;
  o.max_lines = 16;
  o.stop_grace_ms = 200;
  kvxhost::LineLogger log(fds[1], o);
  const std::string line(1000, 'x');
  int64_t taken = 0;
  for (int i = 0; i < 1000; ++i) taken += log.Log(line) ? 1 : 0;
  // Nobody reads: at most the pipe's and the queue's worth got in.
  EXPECT_LT(taken, 100);
  log.Stop();  // returns after the grace time, not never
  const kvxhost::LineLoggerCounters c = log.counters();
  EXPECT_EQ(c.written + c.dropped_full + c.write_errors, 1000);
  EXPECT_GT(c.dropped_full, 900);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineLoggerTest, PeerLinesPastTheBurstAreDroppedAndCounted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  kvxhost::LineLoggerOptions o;
  o.peer_burst = 5;
  o.peer_lines_per_second = 0.001;
  {
    kvxhost::LineLogger log(fds[1], o);
    for (int i = 0; i < 20; ++i) log.Log("peer " + std::to_string(i),
                                         kvxhost::LineLogger::kPeer);
    EXPECT_TRUE(log.Log("always"));
    log.Stop();
    const kvxhost::LineLoggerCounters c = log.counters();
    EXPECT_EQ(c.dropped_rate, 15);
    EXPECT_EQ(c.written, 6);
  }
  ::close(fds[1]);
  char buf[4096];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "peer 0\npeer 1\npeer 2\npeer 3\npeer 4\nalways\n");
  ::close(fds[0]);
}

}  // namespace
