// Caller threads that drive a component through its caller face.
//
// Each thread makes `calls` calls, each one drawn by weight from the three
// kinds: a synchronous call, an asynchronous batch (send `async_batch`
// requests, then collect each answer by its packet id) and a one-way send.
// Every request carries the caller's thread number and sequence number, and
// the service stage echoes them, so each answer is checked to be the one for
// its own call.
#ifndef KVX_REFHOST_PROGRAMS_WORKLOAD_H_
#define KVX_REFHOST_PROGRAMS_WORKLOAD_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "commagent/interfaces.h"
#include "objects/counter.h"
#include "objects/message.h"

namespace kvxtool {

struct WorkloadOptions {
  int threads = 4;
  int calls = 1000;        // per thread; an asynchronous batch counts each
  int sync_weight = 50;    // relative weights of the three kinds
  int async_weight = 35;
  int oneway_weight = 15;
  int async_batch = 4;     // requests sent before the first is collected
  int timeout_ms = 50;     // every call's limit, counted from its send
  // After an answer that says the request could not be sent, the caller
  // waits this long before its next call, as a client backs off from a
  // service that is down.
  int backoff_ms = 10;
  uint64_t seed = 1;
  // Progress while the callers run: on a terminal (standard error) one
  // line rewritten five times a second; otherwise a line every
  // `progress_ms` on `progress_out` (standard output, or standard error
  // when standard output carries JSON).
  bool progress = false;
  int progress_ms = 5000;
  FILE* progress_out = stdout;
};

// Upper bounds of the latency buckets, microseconds; one bucket more
// counts what lies above the last.
inline constexpr uint32_t kLatencyBoundsUs[] = {
    50,    100,   250,    500,    1000,   2500,   5000,
    10000, 25000, 50000, 100000, 250000, 500000, 1000000};
inline constexpr size_t kLatencyBounds = std::size(kLatencyBoundsUs);

// One caller thread's counts of one kind of request. Bumped by that thread
// alone, read by any (a scrape of the metrics) while it runs: each field is
// a relaxed Counter, so a reader takes no lock and the caller waits for
// none, and fields read at one moment may be a bump apart.
struct ModeCounts {
  kvxhost::Counter calls;        // requests handed to the agent
  kvxhost::Counter answered;     // got their own answer
  kvxhost::Counter timed_out;    // the agent answered -1 after waiting
  kvxhost::Counter send_failed;  // the send itself answered -1
  // Answered at once by the transport: it could not send the request.
  kvxhost::Counter not_delivered;
  kvxhost::Counter wrong;        // got an answer that was not theirs
  // Latency of each answered call (one-way: of each send), by bucket: each
  // bucket alone, not cumulative; and their sum.
  kvxhost::Counter latency_buckets[kLatencyBounds + 1];
  kvxhost::Counter latency_sum_us;

  void AddLatency(uint32_t us);
  void Add(const ModeCounts& other);
};

// The answers the callers took from the agent: their own, another's, and
// the host-made not-delivered answers (fail_fast), which pass the ledger
// too. Of the answers the ledger matched to a call sent, those beyond these
// came after their call's timeout. The summary and the metrics both count
// late answers this way.
inline int64_t AnswersTaken(const ModeCounts& sync, const ModeCounts& async) {
  return sync.answered + async.answered + sync.wrong + async.wrong +
         sync.not_delivered + async.not_delivered;
}

// A kind of request over the whole run: the counts, and every latency
// sample (sorted once the run ended), microseconds.
struct ModeStats : ModeCounts {
  std::vector<uint32_t> latency_us;
  // The longest any caller was held, whatever the outcome, microseconds: a
  // call from its send until the agent handed back its answer, its timeout
  // or its refusal (for an asynchronous call, until its collection
  // returned); a one-way send for the send itself. Unlike latency_us it
  // counts calls that timed out or were not delivered, so it shows whether
  // a caller was held past its timeout.
  uint32_t longest_wait_us = 0;
};

// The callers' counts while they run, one row per caller thread; made
// before the callers start and kept as long as anyone reads it.
class WorkloadBooks {
 public:
  struct alignas(64) Row {  // a line of its own: each caller bumps its row
    ModeCounts sync, async, oneway;
  };
  explicit WorkloadBooks(int threads);
  int threads() const { return threads_; }
  Row& row(int i) { return rows_[static_cast<size_t>(i)]; }
  // The sums over every row now.
  Row Totals() const;

 private:
  const int threads_;
  std::unique_ptr<Row[]> rows_;
};

struct WorkloadResult {
  ModeStats sync, async, oneway;
  double elapsed_s = 0;
  int async_batch = 0;  // as run, for the notes on latency
};

// Runs the workload to the end and answers what happened. Every answer
// taken from the agent is released here. `books`, when given, holds at
// least `options.threads` rows and keeps the counts as they come.
WorkloadResult RunWorkload(ICommAgent* agent, kvxhost::HostMsgFactory* factory,
                           const WorkloadOptions& options,
                           WorkloadBooks* books = nullptr);

// The latency at `fraction` (0..1) of the sorted samples; 0 for none.
uint32_t Percentile(const std::vector<uint32_t>& sorted, double fraction);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_WORKLOAD_H_
