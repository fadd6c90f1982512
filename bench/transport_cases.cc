/*
 * Measures and drives the benchmark cases: callers start from a common gate, send through the
 * agent one by one or in a window, and their wall and CPU time become reported figures. Failures
 * are counted during the calls and only turn into a benchmark error at the end, when messages
 * still alive fail the case too.
 */
#include "transport_cases.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kvxbench {

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are summed apart, so no carry is needed: 1.7 s user and 2.6 s system
  // give 3 + 1.3 = 4.3.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RunCrew(int threads, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  for (int i = 0; i < threads; ++i) {
    crew.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work(i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read once every thread is waiting and before the gate opens, so thread creation is not timed
  // and no work precedes the start.
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : crew) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

bool AgentSyncCall(kvxtest::AgentRig* rig, const std::string& payload) {
  ESBMessage* answer = nullptr;
  if (rig->agent()->SynSendRecvMsg(rig->NewRequest(payload), &answer,
                                   kCallTimeoutMs) != 0) {
    return false;
  }
  answer->Release();
  return true;
}

int64_t AgentWindow(kvxtest::AgentRig* rig, const std::string& payload,
                    int window, int calls) {
  // One slot per call in flight is enough: with window 4, call 5 reuses slot 1 only after call 1
  // was collected. `window` must be positive.
  std::vector<int32_t> ring(static_cast<size_t>(window), 0);
  ICommAgent* agent = rig->agent();
  int64_t failed = 0;
  RunWindow(
      window, calls,
      [&](int n) {
        ring[static_cast<size_t>(n % window)] =
            agent->AsynSendMsg(rig->NewRequest(payload), 0);
      },
      [&](int n) {
        const int32_t id = ring[static_cast<size_t>(n % window)];
        ESBMessage* answer = nullptr;
        // A send that gave no positive id fails at once, without waiting out the timeout.
        if (id > 0 && agent->AsynRecvMsg(id, &answer, kCallTimeoutMs) == 0) {
          answer->Release();
        } else {
          ++failed;
        }
        return true;
      });
  return failed;
}

int64_t AgentFrameBytes() {
  // Built on the first call only, so callers ask for the size before they start timing.
  static const int64_t bytes = [] {
    auto rig = kvxtest::MakeAgentRig(kvxtest::RigConfig{});
    return rig && rig->error().empty()
               ? rig->FrameBytes(std::string(kPayloadBytes, 'p'))
               : int64_t{64};
  }();
  return bytes;
}

void ReportCalls(benchmark::State& state, int64_t calls, int64_t failed,
                 double cpu_s, int64_t frame_bytes) {
  state.SetItemsProcessed(calls);
  // For example, 0.5 s over 100000 calls gives 5.
  state.counters["cpu_us_per_call"] =
      calls > 0 ? 1e6 * cpu_s / static_cast<double>(calls) : 0;
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  if (failed != 0) {
    state.SkipWithError(
        (std::to_string(failed) + " calls got no answer").c_str());
  }
}

void CheckBooks(benchmark::State& state, const kvxtest::AgentRig& rig) {
  for (int i = 0; i < 200 && rig.Alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (rig.Alive() != 0) {
    state.SkipWithError(
        (std::to_string(rig.Alive()) + " messages alive after the calls")
            .c_str());
  }
}

}  // namespace kvxbench
