// Lines written to a file descriptor by a thread of their own, so that no
// thread that serves peers ever waits on the output.
//
// Log() queues a line and returns at once: it never writes and never waits
// for the writer. A line is dropped, and counted, when the queue is full
// (the output is slow or nobody reads it) or, for lines of kind kPeer, when
// they come faster than the rate limit allows (a peer that connects and
// leaves in a loop cannot flood the log). The writer waits until the
// descriptor can take data before each write of at most PIPE_BUF bytes, so
// Stop() ends within its grace time even when a pipe is full and nobody
// reads it; lines still queued then are counted as dropped.
//
// SIGPIPE must be ignored by the process: a closed output makes writes fail
// (counted), not kill it.
//
// Threads: Log, the counters and Stop may be called from any thread.
#ifndef KVX_REFHOST_TRANSPORT_LINE_LOGGER_H_
#define KVX_REFHOST_TRANSPORT_LINE_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "objects/counter.h"
#include "objects/thread_annotations.h"

namespace kvxhost {

struct LineLoggerOptions {
  size_t max_lines = 256;          // queued lines; past it Log drops
  size_t max_bytes = 256 * 1024;   // queued bytes; past it Log drops
  double peer_lines_per_second = 20;  // steady rate of kPeer lines
  double peer_burst = 40;             // kPeer lines allowed at once
  int stop_grace_ms = 2000;        // Stop's wait for a blocked output
};

struct LineLoggerCounters {
  Counter written;       // lines written whole
  Counter dropped_full;  // queue full, or still queued at Stop
  Counter dropped_rate;  // kPeer lines over the rate limit
  Counter write_errors;  // lines the descriptor refused (closed, EPIPE)
};

class LineLogger {
 public:
  enum Kind {
    kAlways,  // start, stop, summary: only the queue bound applies
    kPeer,    // about one connection or request: rate-limited
  };

  // Starts the writer. `fd` stays open and owned by the caller.
  explicit LineLogger(int fd, const LineLoggerOptions& options = {});
  // Stop().
  ~LineLogger();
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  // Queues `line` (a newline is added). Returns false when it was dropped.
  bool Log(std::string line, Kind kind = kAlways);
  // Writes what is queued (for at most stop_grace_ms), then joins the
  // writer. Lines logged afterwards are dropped. Idempotent.
  void Stop();

  // A copy of the counts, read without the lock.
  LineLoggerCounters counters() const { return counts_; }

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  // Writes one line whole; false when the descriptor refused it or the
  // grace time after Stop ran out.
  bool WriteLine(const std::string& line) KVXH_EXCLUDES(mutex_);

  // Constant after construction.
  const int fd_;
  const LineLoggerOptions options_;

  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_ KVXH_GUARDED_BY(mutex_);
  size_t queued_bytes_ KVXH_GUARDED_BY(mutex_) = 0;
  bool stopping_ KVXH_GUARDED_BY(mutex_) = false;
  Clock::time_point stop_deadline_ KVXH_GUARDED_BY(mutex_) = {};
  double tokens_ KVXH_GUARDED_BY(mutex_);
  Clock::time_point refilled_ KVXH_GUARDED_BY(mutex_);

  // Counters: bumped by Log and the writer, read by anyone.
  LineLoggerCounters counts_;

  std::thread thread_;  // joined by Stop
};

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, as
// daemons do, so that no descriptor the program opens later (a socket, a
// key file) takes one of their numbers and gets the lines meant for an
// output. Call first thing in main, before any thread starts. Returns
// false when /dev/null cannot be opened (nothing else can be trusted then).
bool OpenClosedStandardDescriptors();

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_LINE_LOGGER_H_
