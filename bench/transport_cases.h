// What the transport benchmarks' cases are made of, whatever the transport:
// the common shape (16-byte payloads, 8 callers, 2 s timeouts), a crew of
// callers started together, one caller's window of calls in flight, the
// agent's calls through an AgentRig, and the figures every case reports
// (calls per second, CPU per call, the frame's bytes) with the books
// checked at its end.
//
// Both ends of a case run in this process, so the CPU per call is that of
// the host and the service together. Nothing here is thread-safe unless
// said: a case's own thread calls it, and RunCrew's workers only their
// `work`.
#ifndef KVX_BENCH_TRANSPORT_CASES_H_
#define KVX_BENCH_TRANSPORT_CASES_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/transport_rig.h"

namespace kvxbench {

constexpr int kPayloadBytes = 16;
constexpr int kCallers = 8;
constexpr int kCallTimeoutMs = 2000;

// This process's user plus system CPU seconds so far.
double ProcessCpuSeconds();

// Runs `work(i)` on `threads` threads started together; the wall seconds
// from the start to the last one's end.
double RunCrew(int threads, const std::function<void(int)>& work);

// One caller's `calls` calls, at most `window` in flight, collected in the
// order they were sent: `send(n)` sends call n, `collect(n)` waits for its
// answer and answers false when the caller should give up (then the calls
// not collected are counted). Returns the calls given up.
template <typename Send, typename Collect>
int64_t RunWindow(int window, int calls, Send&& send, Collect&& collect) {
  int sent = 0;
  for (; sent < window && sent < calls; ++sent) send(sent);
  for (int got = 0; got < calls; ++got) {
    if (!collect(got)) return calls - got;
    if (sent < calls) send(sent++);
  }
  return 0;
}

// One synchronous call of the agent carrying `payload`; false when it got
// no answer within kCallTimeoutMs. The answer is released.
bool AgentSyncCall(kvxtest::AgentRig* rig, const std::string& payload);

// RunWindow with the agent's asynchronous calls on one caller's thread:
// the calls that got no answer (each waits kCallTimeoutMs at most; a
// failed one does not end the window).
int64_t AgentWindow(kvxtest::AgentRig* rig, const std::string& payload,
                    int window, int calls);

// The agent's request frame for a kPayloadBytes payload (from the ZeroMQ
// rig; the frame is the same on every transport), so that a plain peer
// moves frames of the same size.
int64_t AgentFrameBytes();

// The figures of a case: items (calls), cpu_us_per_call over `cpu_s`, and
// frame_bytes; a case with calls that got no answer fails instead.
void ReportCalls(benchmark::State& state, int64_t calls, int64_t failed,
                 double cpu_s, int64_t frame_bytes);

// That every message the rig made was released once the calls ended
// (answers may still be on their way for a moment: up to 1 s); the case
// fails otherwise.
void CheckBooks(benchmark::State& state, const kvxtest::AgentRig& rig);

}  // namespace kvxbench

#endif  // KVX_BENCH_TRANSPORT_CASES_H_
