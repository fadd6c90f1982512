// kvx_soak: many callers and several delivering threads on one component for
// a long, bounded run, with every way an answer can come mixed in: at once,
// inside the send, twice, across the caller's timeout, never, and stray
// answers that must reach nobody; while the component is switched between
// two pipes and briefly left without one.
//
// It stops by itself when it has started --calls calls or --seconds have
// passed, whichever comes first; a watchdog ends it if it hangs. The exit
// code is 0 only when no invariant broke:
//   * every message was released exactly once (after the teardown the
//     factories show none alive and none released twice; before it, none
//     alive either: no answer was left behind in a slot);
//   * every answer a caller got carries its own call's tie, mode and id;
//   * out was written only on success (it is poisoned before each call);
//   * promised answers arrived and refused ones did not;
//   * sends with no pipe answered -1, reached no pipe and the agent released
//     their request; sends while a pipe stayed joined reached it;
//   * async packet ids are in 1..2147483647 and rise; one id per call that
//     took a slot;
//   * a table never held more slots than the peak of calls pending in it;
//   * standard output carried only the agent's no-pipe line, once per send
//     that had no pipe.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "soak/soak_host.h"
#include "support/fixtures.h"

namespace kvxsoak {
namespace {

using Clock = std::chrono::steady_clock;
using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;

constexpr const char* kAgentName = "soak-agent";
constexpr const char* kNoPipeLine = "Proc[Proc has not join the pipe_mgr]!";
// Calls that are promised an answer wait this long; only a lost answer
// reaches it.
constexpr int32_t kLongTimeoutMs = 10000;
// A refused collection must answer at once; it is given this timeout and
// must come back in well under it.
constexpr int32_t kRefusedTimeoutMs = 4000;
constexpr auto kRefusedLimit = std::chrono::milliseconds(2000);
// Beyond the time limit, how long the teardown may take before the
// watchdog ends the run.
constexpr auto kWatchdogGrace = std::chrono::seconds(60);

struct Options {
  int64_t calls = 1000000;
  double seconds = 60;
  int callers = 16;
  int deliverers = 4;
  uint64_t seed = 1;
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: kvx_soak [--calls N] [--seconds S] [--callers C] "
               "[--deliverers D] [--seed X]\n"
               "  stops after N calls or S seconds, whichever comes first\n"
               "  (defaults: 1000000 calls, 60 s, 16 callers, 4 deliverers, "
               "seed 1)\n");
}

bool ParseInt(const char* text, int64_t low, int64_t high, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// 0: run; 1: asked for help; 2: bad option (reported).
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return 1;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kvx_soak: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    int64_t n = 0;
    bool ok = true;
    if (arg == "--calls") {
      // Ties are call numbers and must stay positive 32-bit values.
      ok = ParseInt(value, 1, INT32_MAX - 1, &n);
      options->calls = n;
    } else if (arg == "--callers") {
      ok = ParseInt(value, 1, 1024, &n);
      options->callers = static_cast<int>(n);
    } else if (arg == "--deliverers") {
      ok = ParseInt(value, 1, 256, &n);
      options->deliverers = static_cast<int>(n);
    } else if (arg == "--seed") {
      ok = ParseInt(value, 0, INT64_MAX, &n);
      options->seed = static_cast<uint64_t>(n);
    } else if (arg == "--seconds") {
      char* end = nullptr;
      options->seconds = std::strtod(value, &end);
      ok = end != value && *end == '\0' && options->seconds > 0 &&
           options->seconds <= 86400;
    } else {
      std::fprintf(stderr, "kvx_soak: unknown option %s\n", arg.c_str());
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "kvx_soak: bad value for %s: %s\n", arg.c_str(),
                   value);
      return 2;
    }
  }
  return 0;
}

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

struct Script {
  Plan plan;
  int32_t timeout_ms;
  int32_t delay_us;
  int32_t gap_us;
  Stray stray;
};

// Shares of the plans, in percent: most calls are answered, a third of the
// waits straddle the timeout.
Script DrawScript(std::mt19937_64& rng, Kind kind) {
  Script s{};
  const int roll = static_cast<int>(rng() % 100);
  if (kind == kOneWay) {
    s.plan = roll < 50 ? kInside : kPrompt;
  } else if (roll < 35) {
    s.plan = kPrompt;
  } else if (roll < 45) {
    s.plan = kInside;
  } else if (roll < 60) {
    s.plan = kTwice;
  } else if (roll < 90) {
    s.plan = kJitter;
  } else {
    s.plan = kDrop;
  }
  const bool promised = s.plan != kJitter && s.plan != kDrop;
  s.timeout_ms = promised ? kLongTimeoutMs : 1 + static_cast<int32_t>(rng() % 2);
  s.delay_us = s.plan == kJitter ? static_cast<int32_t>(rng() % 3001)
                                 : static_cast<int32_t>(rng() % 201);
  s.gap_us = static_cast<int32_t>(rng() % 501);
  s.stray = rng() % 8 == 0
                ? static_cast<Stray>(1 + rng() % (kStrays - 1))
                : kNoStray;
  return s;
}

// One caller thread. `factory` makes this caller's requests and nobody
// else's, so a request that reached no pipe can be inspected after the call:
// nobody can have made it anew.
class Caller {
 public:
  Caller(Run* run, int index, kvxhost::HostMsgFactory* factory)
      : run_(run),
        index_(index),
        factory_(factory),
        agent_(run->component->agent),
        rng_(run->options.seed * 1000003u + static_cast<uint64_t>(index)),
        poison_(reinterpret_cast<ESBMessage*>(
            static_cast<uintptr_t>(0x0BAD0000u + 16u * index))) {}

  void Loop() {
    while (!run_->stop.load(std::memory_order_relaxed)) {
      if (Clock::now() >= run_->deadline) break;
      const int roll = static_cast<int>(rng_() % 100);
      // Bursts average 2.5 sends: about 40% sync, 40% async, 20% one-way.
      if (roll < 55) {
        if (!Claim(1)) break;
        SyncCall();
      } else if (roll < 77) {
        const int64_t burst = Claim(1 + static_cast<int64_t>(rng_() % 4));
        if (burst == 0) break;
        AsyncBurst(burst);
      } else {
        if (!Claim(1)) break;
        OneWay();
      }
    }
  }

 private:
  // What was seen around one send.
  struct Around {
    uint64_t generation;
    int joined;
    int64_t hand_overs;
  };
  struct Outstanding {
    int32_t id;
    int32_t tie;
    Script script;
  };

  // Claims up to `n` call numbers; answers how many, 0 once the run has
  // reached its count. Sets first_tie_ to the first one's tie.
  int64_t Claim(int64_t n) {
    const int64_t first = run_->next_call.fetch_add(n);
    const int64_t left = run_->options.calls - first;
    if (left <= 0) return 0;
    first_tie_ = static_cast<int32_t>(first + 1);
    return std::min(n, left);
  }

  kvxhost::HostMessage* NewRequest(int32_t tie, const Script& s, int32_t mode) {
    kvxhost::HostMessage* request = factory_->NewMessage();
    if (request == nullptr) {
      std::fprintf(stderr, "kvx_soak: no memory for a request\n");
      std::abort();
    }
    request->SetIntAt(kvxtest::kTagTie, 0, tie);
    request->SetIntAt(kTagScript, kIdxPlan, s.plan);
    request->SetIntAt(kTagScript, kIdxCaller, index_);
    request->SetIntAt(kTagScript, kIdxMode, mode);
    request->SetIntAt(kTagScript, kIdxDelayUs, s.delay_us);
    request->SetIntAt(kTagScript, kIdxGapUs, s.gap_us);
    request->SetIntAt(kTagScript, kIdxStray, s.stray);
    return request;
  }

  Around Before() {
    Around a;
    a.generation = run_->pipe_state.generation.load();
    a.joined = run_->pipe_state.joined.load();
    a.hand_overs = run_->hand_overs[index_].count.load(std::memory_order_relaxed);
    return a;
  }

  // Checks a send's hand-over against the pipe state and the answer;
  // answers whether the request reached a pipe. A request that did not is
  // checked to have been released by the agent, once.
  bool CheckSend(Kind kind, const Around& before, kvxhost::HostMessage* request,
                 int32_t result, int32_t tie) {
    const uint64_t generation = run_->pipe_state.generation.load();
    const int64_t delta =
        run_->hand_overs[index_].count.load(std::memory_order_relaxed) -
        before.hand_overs;
    const bool settled =
        generation == before.generation && generation % 2 == 0;
    if (delta < 0 || delta > 1) {
      run_->violations.Add("%s call %d: handed to a pipe %lld times",
                           kKindNames[kind], tie, static_cast<long long>(delta));
    }
    if (delta == 0) {
      run_->tally.not_handed[kind].fetch_add(1, std::memory_order_relaxed);
      if (settled && before.joined == PipeState::kNone) {
        run_->tally.not_handed_settled[kind].fetch_add(
            1, std::memory_order_relaxed);
      }
      if (result != -1) {
        run_->violations.Add("%s call %d reached no pipe and answered %d",
                             kKindNames[kind], tie, result);
      }
      if (request->releases() != 1) {
        run_->violations.Add(
            "%s call %d reached no pipe; its request was released %d times",
            kKindNames[kind], tie, request->releases());
      }
      if (settled && before.joined != PipeState::kNone) {
        run_->violations.Add("%s call %d reached no pipe while one was joined",
                             kKindNames[kind], tie);
      }
      run_->pipe_state.AwaitPipe(run_->stop);
      return false;
    }
    if (settled && before.joined == PipeState::kNone) {
      run_->violations.Add("%s call %d reached a pipe while none was joined",
                           kKindNames[kind], tie);
    }
    return true;
  }

  // Checks what a receiving operation answered; releases a received answer.
  void CheckAnswer(Kind kind, bool handed, const Script& s, int32_t tie,
                   int32_t want_id, int32_t result, ESBMessage* out) {
    const int32_t want_mode = kind == kSync ? CALL_SYNC : CALL_ASYNC;
    if (result == 0) {
      if (out == poison_ || out == nullptr) {
        run_->violations.Add("%s call %d answered 0 without an answer",
                             kKindNames[kind], tie);
        return;
      }
      auto* answer = static_cast<kvxhost::HostMessage*>(out);
      const int32_t got_tie = kvxtest::TieOf(answer);
      const int32_t got_id = kvxtest::PacketIdOf(answer);
      if (got_tie != tie || kvxtest::CallModeOf(answer) != want_mode ||
          got_id < 1 || (want_id != 0 && got_id != want_id)) {
        run_->violations.Add(
            "%s call %d (id %d) got an answer with tie %d, mode %d, id %d",
            kKindNames[kind], tie, want_id, got_tie,
            kvxtest::CallModeOf(answer), got_id);
      }
      if (!handed || s.plan == kDrop) {
        run_->violations.Add("%s call %d answered, but no answer was sent",
                             kKindNames[kind], tie);
      }
      if (handed) {
        run_->tally.answered[kind][s.plan].fetch_add(1,
                                                     std::memory_order_relaxed);
      }
      out->Release();
      return;
    }
    if (result != -1) {
      run_->violations.Add("%s call %d answered %d", kKindNames[kind], tie,
                           result);
    }
    if (out != poison_) {
      run_->violations.Add("%s call %d failed but wrote out",
                           kKindNames[kind], tie);
    }
    if (handed && s.plan != kJitter && s.plan != kDrop) {
      run_->violations.Add("%s call %d (%s) lost its answer", kKindNames[kind],
                           tie, kPlanNames[s.plan]);
    }
  }

  void SyncCall() {
    const int32_t tie = first_tie_;
    const Script s = DrawScript(rng_, kSync);
    kvxhost::HostMessage* request = NewRequest(tie, s, CALL_SYNC);
    run_->tally.calls[kSync].fetch_add(1, std::memory_order_relaxed);
    ESBMessage* out = poison_;
    const Around before = Before();
    run_->sync_pending.Enter();
    const int32_t result = agent_->SynSendRecvMsg(request, &out, s.timeout_ms);
    run_->sync_pending.Leave();
    const bool handed = CheckSend(kSync, before, request, result, tie);
    if (handed) {
      run_->tally.handed[kSync][s.plan].fetch_add(1, std::memory_order_relaxed);
    }
    CheckAnswer(kSync, handed, s, tie, 0, result, out);
  }

  void AsyncBurst(int64_t n) {
    static const int32_t kFlags[] = {0, 1, 2, 8, 3, 0x7ffffff0 & ~4};
    std::vector<Outstanding>& pending = outstanding_;
    pending.clear();
    for (int64_t i = 0; i < n; ++i) {
      const int32_t tie = static_cast<int32_t>(first_tie_ + i);
      const Script s = DrawScript(rng_, kAsync);
      kvxhost::HostMessage* request = NewRequest(tie, s, CALL_ASYNC);
      run_->tally.calls[kAsync].fetch_add(1, std::memory_order_relaxed);
      const Around before = Before();
      run_->async_pending.Enter();
      const int32_t id = agent_->AsynSendMsg(request, kFlags[rng_() % 6]);
      const bool handed = CheckSend(kAsync, before, request, id, tie);
      if (!handed) {
        run_->async_pending.Leave();
        continue;
      }
      run_->tally.handed[kAsync][s.plan].fetch_add(1, std::memory_order_relaxed);
      if (id < 1) {
        run_->violations.Add("async call %d was sent but answered %d", tie, id);
        run_->async_pending.Leave();
        continue;
      }
      if (id <= last_async_id_) {
        run_->violations.Add("async call %d got id %d after id %d", tie, id,
                             last_async_id_);
      }
      last_async_id_ = id;
      pending.push_back({id, tie, s});
    }
    for (const Outstanding& call : pending) {
      ESBMessage* out = poison_;
      const int32_t result =
          agent_->AsynRecvMsg(call.id, &out, call.script.timeout_ms);
      run_->async_pending.Leave();
      CheckAnswer(kAsync, true, call.script, call.tie, call.id, result, out);
      last_collected_ = call.id;
    }
    if (rng_() % 4 == 0) RefusedCollection();
  }

  // A collection that no pending call of this caller (nor any other) can
  // match must answer -1 at once, leaving out alone.
  void RefusedCollection() {
    const int32_t ids[] = {0, -1, INT32_MIN, INT32_MAX,
                           kUnknownIdBase + static_cast<int32_t>(rng_() % 1000),
                           last_collected_};
    const int32_t id = ids[rng_() % 6];
    if (id == 0 && last_collected_ == 0) return;
    ESBMessage* out = poison_;
    const auto start = Clock::now();
    const int32_t result = agent_->AsynRecvMsg(id, &out, kRefusedTimeoutMs);
    const auto took = Clock::now() - start;
    run_->tally.refused_collections.fetch_add(1, std::memory_order_relaxed);
    if (result != -1 || out != poison_ || took > kRefusedLimit) {
      run_->violations.Add(
          "collecting id %d answered %d, out %s, after %lld ms", id, result,
          out == poison_ ? "untouched" : "written",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(took)
                  .count()));
      if (result == 0 && out != poison_ && out != nullptr) out->Release();
    }
  }

  void OneWay() {
    static const int32_t kFlags[] = {4, 5, 6, 12, -1};
    const int32_t tie = first_tie_;
    const Script s = DrawScript(rng_, kOneWay);
    kvxhost::HostMessage* request = NewRequest(tie, s, CALL_ONEWAY);
    run_->tally.calls[kOneWay].fetch_add(1, std::memory_order_relaxed);
    const Around before = Before();
    const int32_t result = agent_->AsynSendMsg(request, kFlags[rng_() % 5]);
    const bool handed = CheckSend(kOneWay, before, request, result, tie);
    if (handed) {
      run_->tally.handed[kOneWay][s.plan].fetch_add(1,
                                                    std::memory_order_relaxed);
      if (result != 0) {
        run_->violations.Add("one-way call %d was sent but answered %d", tie,
                             result);
      }
    }
  }

  Run* const run_;
  const int index_;
  kvxhost::HostMsgFactory* const factory_;
  commagent::CCommAgent* const agent_;
  std::mt19937_64 rng_;
  ESBMessage* const poison_;
  int32_t first_tie_ = 0;
  int32_t last_async_id_ = 0;
  int32_t last_collected_ = 0;
  std::vector<Outstanding> outstanding_;
};

// Checks that neither table holds more slots than the peak of calls pending
// in it. The count is read first: the peak read afterwards is at least the
// peak when the count was read.
void CheckTables(Run* run) {
  const int64_t sync_slots = run->component->syncTable->Count();
  const int64_t async_slots = run->component->asyncTable->Count();
  const int64_t sync_peak = run->sync_pending.peak.load();
  const int64_t async_peak = run->async_pending.peak.load();
  if (sync_slots > sync_peak || async_slots > async_peak) {
    run->violations.Add(
        "tables hold %lld and %lld slots; peaks pending %lld and %lld",
        static_cast<long long>(sync_slots), static_cast<long long>(async_slots),
        static_cast<long long>(sync_peak), static_cast<long long>(async_peak));
  }
  run->tally.table_checks.fetch_add(1, std::memory_order_relaxed);
}

// Switches the component between the two pipes every few hundred
// microseconds; every 32nd switch goes through a short stretch with no pipe
// at all. Checks the tables between switches.
void Switcher(Run* run) {
  std::mt19937_64 rng(run->options.seed ^ 0x5157u);
  PipeState& state = run->pipe_state;
  int current = 1;
  auto change = [&](int to) {
    state.generation.fetch_add(1);  // odd: changing
    if (to == PipeState::kNone) {
      run->component->LeavePipe();
    } else {
      run->component->JoinPipe(run->pipes[to - 1]);
    }
    state.joined.store(to);
    state.generation.fetch_add(1);  // even: settled
    if (to != PipeState::kNone) state.Changed();
  };
  for (uint64_t n = 1; !run->stop.load(); ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    CheckTables(run);
    const int next = 3 - current;
    if (n % 32 == 0) {
      change(PipeState::kNone);
      std::this_thread::sleep_for(std::chrono::microseconds(20 + rng() % 100));
      run->tally.windows.fetch_add(1, std::memory_order_relaxed);
    }
    change(next);
    current = next;
    run->tally.switches.fetch_add(1, std::memory_order_relaxed);
  }
}

// Standard output, where the agent writes its diagnostics, goes to a file
// for the run, so that its lines can be counted and the report stays short.
class CapturedStdout {
 public:
  bool Start() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0) return false;
    return dup2(fileno(file_), STDOUT_FILENO) >= 0;
  }
  // Restores standard output; counts the captured lines equal to `line`
  // and all others.
  void Stop(const char* line, int64_t* matching, int64_t* other,
            std::string* first_other) {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::rewind(file_);
    char buffer[512];
    *matching = *other = 0;
    bool at_line_start = true;
    while (std::fgets(buffer, sizeof(buffer), file_) != nullptr) {
      const size_t length = std::strlen(buffer);
      const bool whole = length > 0 && buffer[length - 1] == '\n';
      if (whole) buffer[length - 1] = '\0';
      if (at_line_start && whole && std::strcmp(buffer, line) == 0) {
        ++*matching;
      } else if (at_line_start) {
        if (*other == 0) *first_other = buffer;
        ++*other;
      }
      at_line_start = whole;
    }
    std::fclose(file_);
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

void Watchdog(Run* run, std::mutex* mutex, std::condition_variable* done_cv,
              bool* done) {
  std::unique_lock<std::mutex> lock(*mutex);
  if (!done_cv->wait_until(lock, run->deadline + kWatchdogGrace,
                           [&] { return *done; })) {
    std::fprintf(stderr,
                 "kvx_soak: still running %lld s after the time limit; "
                 "calls started %lld, sync pending %lld, async pending %lld\n",
                 static_cast<long long>(kWatchdogGrace.count()),
                 static_cast<long long>(run->next_call.load()),
                 static_cast<long long>(run->sync_pending.now.load()),
                 static_cast<long long>(run->async_pending.now.load()));
    std::_Exit(3);
  }
}

int64_t Sum(const std::atomic<int64_t>* values, int n) {
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += values[i].load();
  return total;
}

long long L(int64_t v) { return static_cast<long long>(v); }

int Main(int argc, char** argv) {
  auto run = std::make_unique<Run>();
  const int parsed = ParseOptions(argc, argv, &run->options);
  if (parsed != 0) {
    Usage(parsed == 1 ? stdout : stderr);
    return parsed == 1 ? 0 : 2;
  }
  const Options& options = run->options;

  // Requests: one factory per caller. Answers: one per plan, and one for
  // strays, so that each factory's books tell its own story. All recycle,
  // so memory stays at the run's peak.
  std::vector<std::unique_ptr<kvxhost::HostMsgFactory>> request_factories;
  for (int c = 0; c < options.callers; ++c) {
    request_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
  }
  std::vector<std::unique_ptr<kvxhost::HostMsgFactory>> answer_factories;
  HostFactories factories{};
  for (int p = 0; p < kPlans; ++p) {
    answer_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
    factories.answers[p] = answer_factories.back().get();
  }
  answer_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
  factories.strays = answer_factories.back().get();
  auto all_factories = [&](auto&& visit) {
    for (auto& f : request_factories) visit(*f);
    for (auto& f : answer_factories) visit(*f);
  };

  run->component = commagent::CCommAgentImpl::Create();
  if (run->component == nullptr) {
    std::fprintf(stderr, "kvx_soak: no component\n");
    return 1;
  }
  run->component->SetName(kAgentName);
  run->hand_overs = std::make_unique<HandOvers[]>(options.callers);

  Deliverers deliverers(options.deliverers);
  SoakPipe pipe_a("soak-pipe-a", &deliverers, factories, run->hand_overs.get(),
                  options.callers, run->component, kAgentName);
  SoakPipe pipe_b("soak-pipe-b", &deliverers, factories, run->hand_overs.get(),
                  options.callers, run->component, kAgentName);
  run->pipes[0] = &pipe_a;
  run->pipes[1] = &pipe_b;
  run->component->JoinPipe(&pipe_a);

  CapturedStdout captured;
  if (!captured.Start()) {
    std::fprintf(stderr, "kvx_soak: cannot capture standard output\n");
    return 1;
  }

  const auto start = Clock::now();
  run->deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(options.seconds));
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool finished = false;
  std::thread watchdog(Watchdog, run.get(), &watchdog_mutex, &watchdog_cv,
                       &finished);
  std::thread switcher(Switcher, run.get());
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::thread> caller_threads;
  for (int c = 0; c < options.callers; ++c) {
    callers.push_back(
        std::make_unique<Caller>(run.get(), c, request_factories[c].get()));
  }
  for (auto& caller : callers) {
    caller_threads.emplace_back([&caller] { caller->Loop(); });
  }
  for (auto& thread : caller_threads) thread.join();
  const auto callers_done = Clock::now();
  run->stop.store(true);
  switcher.join();
  CheckTables(run.get());
  deliverers.Drain();
  deliverers.Stop();
  const double seconds =
      std::chrono::duration<double>(callers_done - start).count();

  Violations& v = run->violations;
  Tally& t = run->tally;
  if (run->sync_pending.now.load() != 0 || run->async_pending.now.load() != 0) {
    v.Add("calls still pending after the callers ended");
  }
  // Every call has settled and the host has run every job, so no message
  // may be alive: none waits in a slot.
  int64_t alive_before = 0;
  all_factories([&](kvxhost::HostMsgFactory& f) { alive_before += f.alive(); });
  if (alive_before != 0) {
    v.Add("%lld messages alive before the component ended", L(alive_before));
  }
  const int64_t sync_slots = run->component->syncTable->Count();
  const int64_t async_slots = run->component->asyncTable->Count();
  const int32_t last_id = run->component->lastPacketId.load();
  run->component->Release();
  run->component = nullptr;

  int64_t created = 0, released = 0, doubles = 0, alive = 0;
  all_factories([&](kvxhost::HostMsgFactory& f) {
    created += f.created();
    released += f.released();
    doubles += f.double_releases();
    alive += f.alive();
  });
  if (alive != 0 || doubles != 0) {
    v.Add("after the teardown: %lld messages alive, %lld released twice",
          L(alive), L(doubles));
  }

  int64_t no_pipe_lines = 0, other_lines = 0;
  std::string first_other;
  captured.Stop(kNoPipeLine, &no_pipe_lines, &other_lines, &first_other);
  {
    std::lock_guard<std::mutex> guard(watchdog_mutex);
    finished = true;
  }
  watchdog_cv.notify_all();
  watchdog.join();

  const int64_t not_handed = Sum(t.not_handed, kKinds);
  if (no_pipe_lines != not_handed || other_lines != 0) {
    v.Add("standard output: %lld no-pipe lines for %lld sends with no pipe, "
          "%lld other lines (first: \"%s\")",
          L(no_pipe_lines), L(not_handed), L(other_lines), first_other.c_str());
  }
  // One packet id per sync or async call: each got a slot.
  const int64_t id_calls = t.calls[kSync].load() + t.calls[kAsync].load();
  if (last_id != id_calls || last_id >= kUnknownIdBase) {
    v.Add("last packet id %d after %lld sync and async calls", last_id,
          L(id_calls));
  }
  PipeCounts pipes[2] = {pipe_a.counts(), pipe_b.counts()};
  int64_t strays[kStrays] = {};
  int64_t strays_total = 0;
  for (const PipeCounts& p : pipes) {
    if (p.bad_stamps != 0) {
      v.Add("%lld requests reached a pipe with wrong stamps", L(p.bad_stamps));
    }
    for (int s = 1; s < kStrays; ++s) strays[s] += p.strays[s];
  }
  for (int s = 1; s < kStrays; ++s) strays_total += strays[s];
  if (factories.strays->released() != strays_total) {
    v.Add("%lld strays sent, %lld released", L(strays_total),
          L(factories.strays->released()));
  }
  if (t.windows.load() == 0 || t.switches.load() < 2) {
    v.Add("the pipe was never left or switched (%lld windows, %lld switches)",
          L(t.windows.load()), L(t.switches.load()));
  }

  // Answers the component released rather than handed to a caller: of each
  // plan's factory, every release that was not a caller's.
  auto taken = [&](Plan p) {
    return t.answered[kSync][p].load() + t.answered[kAsync][p].load();
  };
  auto handed = [&](Plan p) {
    return t.handed[kSync][p].load() + t.handed[kAsync][p].load();
  };
  const int64_t late_released =
      factories.answers[kJitter]->released() - taken(kJitter);
  const int64_t duplicates_released =
      factories.answers[kTwice]->released() - taken(kTwice);
  int64_t answered = 0, waited_out = 0;
  for (int p = 0; p < kPlans; ++p) {
    answered += taken(static_cast<Plan>(p));
    waited_out += handed(static_cast<Plan>(p)) - taken(static_cast<Plan>(p));
  }
  const int64_t calls = Sum(t.calls, kKinds);
  const bool by_count = run->next_call.load() >= options.calls;

  std::printf("soak: %d callers, %d delivering threads, seed %llu; stopped by "
              "%s after %.1f s (limits %lld calls, %.0f s)\n",
              options.callers, options.deliverers,
              static_cast<unsigned long long>(options.seed),
              by_count ? "count" : "time", seconds, L(options.calls),
              options.seconds);
  std::printf("calls: %lld (%.0f/s): sync %lld, async %lld, one-way %lld\n",
              L(calls), calls / seconds, L(t.calls[kSync].load()),
              L(t.calls[kAsync].load()), L(t.calls[kOneWay].load()));
  std::printf("answered: %lld (inside the send %lld, answered twice %lld)\n",
              L(answered), L(taken(kInside)), L(taken(kTwice)));
  std::printf("timeouts: %lld (jittered across the timeout %lld of %lld, "
              "never answered %lld)\n",
              L(waited_out), L(handed(kJitter) - taken(kJitter)),
              L(handed(kJitter)), L(handed(kDrop)));
  std::printf("late answers released: %lld\n", L(late_released));
  std::printf("duplicates released: %lld\n", L(duplicates_released));
  std::printf("strays released: %lld (", L(factories.strays->released()));
  for (int s = 1; s < kStrays; ++s) {
    std::printf("%s%s %lld", s > 1 ? ", " : "", kStrayNames[s], L(strays[s]));
  }
  std::printf(")\n");
  std::printf("refused collections: %lld\n", L(t.refused_collections.load()));
  std::printf("send failures during LeavePipe windows: %lld (sync %lld, async "
              "%lld, one-way %lld; %lld wholly inside a window); %lld windows, "
              "%lld pipe switches\n",
              L(not_handed), L(t.not_handed[kSync].load()),
              L(t.not_handed[kAsync].load()), L(t.not_handed[kOneWay].load()),
              L(Sum(t.not_handed_settled, kKinds)), L(t.windows.load()),
              L(t.switches.load()));
  std::printf("requests per pipe: a %lld, b %lld\n",
              L(pipes[0].requests[1] + pipes[0].requests[2] + pipes[0].requests[4]),
              L(pipes[1].requests[1] + pipes[1].requests[2] + pipes[1].requests[4]));
  std::printf("table slots: sync %lld (peak pending %lld), async %lld (peak "
              "pending %lld); %lld checks\n",
              L(sync_slots), L(run->sync_pending.peak.load()), L(async_slots),
              L(run->async_pending.peak.load()), L(t.table_checks.load()));
  std::printf("messages: created %lld, released %lld, released twice %lld, "
              "alive %lld\n",
              L(created), L(released), L(doubles), L(alive));
  std::printf("violations: %lld\n", L(v.count()));
  v.Print(stdout);
  std::fflush(stdout);
  return v.count() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kvxsoak

int main(int argc, char** argv) { return kvxsoak::Main(argc, argv); }
