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

#include <cstdint>
#include <cstdio>
#include <vector>

#include "commagent/interfaces.h"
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

struct ModeStats {
  int64_t calls = 0;        // requests handed to the agent
  int64_t answered = 0;     // got their own answer
  int64_t timed_out = 0;    // the agent answered -1 after waiting
  int64_t send_failed = 0;  // the send itself answered -1
  // Answered at once by the transport: it could not send the request.
  int64_t not_delivered = 0;
  int64_t wrong = 0;        // got an answer that was not theirs
  // Per answered call (one-way: per send), microseconds.
  std::vector<uint32_t> latency_us;
  // The longest any caller was held, whatever the outcome, microseconds: a
  // call from its send until the agent handed back its answer, its timeout
  // or its refusal (for an asynchronous call, until its collection
  // returned); a one-way send for the send itself. Unlike latency_us it
  // counts calls that timed out or were not delivered, so it shows whether
  // a caller was held past its timeout.
  uint32_t longest_wait_us = 0;
};

struct WorkloadResult {
  ModeStats sync, async, oneway;
  double elapsed_s = 0;
  int async_batch = 0;  // as run, for the notes on latency
};

// Runs the workload to the end and answers what happened. Every answer
// taken from the agent is released here.
WorkloadResult RunWorkload(ICommAgent* agent, kvxhost::HostMsgFactory* factory,
                           const WorkloadOptions& options);

// The latency at `fraction` (0..1) of the sorted samples; 0 for none.
uint32_t Percentile(const std::vector<uint32_t>& sorted, double fraction);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_WORKLOAD_H_
