// What the soak's threads share: its options, the books its callers keep,
// the pending-call gauges, the published pipe state and the list of broken
// invariants. Every field is atomic or guarded as its comment says.
#ifndef KVX_TESTS_SOAK_SOAK_RUN_H_
#define KVX_TESTS_SOAK_SOAK_RUN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objects/message.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "soak/soak_host.h"

namespace kvxsoak {

using Clock = std::chrono::steady_clock;

struct Options {
  int64_t calls = 1000000;
  double seconds = 60;
  int callers = 16;
  int deliverers = 4;
  uint64_t seed = 1;
};

// Broken invariants: counted, and the first few described.
class Violations {
 public:
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    count_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    if (first_.size() >= kKept) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    first_.emplace_back(text);
  }
  int64_t count() const { return count_.load(); }
  void Print(FILE* to) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& line : first_) std::fprintf(to, "  VIOLATION: %s\n", line.c_str());
    if (count_.load() > static_cast<int64_t>(first_.size())) {
      std::fprintf(to, "  ... and %lld more\n",
                   static_cast<long long>(count_.load() - first_.size()));
    }
  }

 private:
  static constexpr size_t kKept = 20;
  std::atomic<int64_t> count_{0};
  std::mutex mutex_;
  std::vector<std::string> first_;
};

// Calls pending in one table: a call counts from before it asks for a slot
// until after it has given the slot back, so the slots in use never exceed
// `now`, and a table that makes a slot only when all are in use never holds
// more than `peak`.
struct PendingGauge {
  std::atomic<int64_t> now{0};
  std::atomic<int64_t> peak{0};
  void Enter() {
    const int64_t value = now.fetch_add(1) + 1;
    int64_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  }
  void Leave() { now.fetch_sub(1); }
};

// Which pipe the component is joined to, published around every change. An
// even generation is a settled state; a caller that reads the same even
// generation before and after its call knows the state held throughout.
struct PipeState {
  static constexpr int kNone = 0;
  std::atomic<uint64_t> generation{0};
  std::atomic<int> joined{1};  // kNone, or the pipe's number 1 or 2

  // A caller whose send found no pipe waits here until one is joined again,
  // as a real caller would back off: otherwise, where threads outnumber
  // cores, failing callers would keep the switcher from ending the stretch.
  std::mutex mutex;
  std::condition_variable rejoined;
  void Changed() {
    { std::lock_guard<std::mutex> guard(mutex); }
    rejoined.notify_all();
  }
  void AwaitPipe(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex);
    while (joined.load() == kNone && !stop.load()) {
      rejoined.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
};

enum Kind { kSync, kAsync, kOneWay, kKinds };
const char* const kKindNames[kKinds] = {"sync", "async", "one-way"};

struct Tally {
  std::atomic<int64_t> calls[kKinds] = {};
  // Requests that reached a pipe, and of those the calls that got their
  // answer, by kind and plan.
  std::atomic<int64_t> handed[kKinds][kPlans] = {};
  std::atomic<int64_t> answered[kKinds][kPlans] = {};
  // Sends that reached no pipe, and of those the ones made entirely while
  // the component had left its pipe.
  std::atomic<int64_t> not_handed[kKinds] = {};
  std::atomic<int64_t> not_handed_settled[kKinds] = {};
  std::atomic<int64_t> refused_collections{0};
  std::atomic<int64_t> switches{0};
  std::atomic<int64_t> windows{0};
  std::atomic<int64_t> table_checks{0};
};

// Everything the threads share.
struct Run {
  Options options;
  Clock::time_point deadline;
  std::atomic<int64_t> next_call{0};
  std::atomic<bool> stop{false};
  commagent::CCommAgentImpl* component = nullptr;
  SoakPipe* pipes[2] = {};
  PipeState pipe_state;
  std::unique_ptr<HandOvers[]> hand_overs;
  PendingGauge sync_pending, async_pending;
  Tally tally;
  Violations violations;
};


// One caller thread's whole life: calls until the run's count or deadline.
// `factory` makes this caller's requests and nobody else's.
void RunCaller(Run* run, int index, kvxhost::HostMsgFactory* factory);
// Switches the component's pipe until run->stop; see soak_caller.cc.
void Switcher(Run* run);
// Checks that neither table holds more slots than the peak of calls
// pending in it.
void CheckTables(Run* run);

}  // namespace kvxsoak

#endif  // KVX_TESTS_SOAK_SOAK_RUN_H_
