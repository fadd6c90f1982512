// The threads that act on the component: callers, and the switcher that
// moves it between pipes.
#include <algorithm>
#include <climits>
#include <random>
#include <thread>

#include "soak/soak_run.h"
#include "messaging/comm_agent.h"
#include "support/doubles.h"

namespace kvxsoak {

using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;

namespace {

// Calls that are promised an answer wait this long; only a lost answer
// reaches it.
constexpr int32_t kLongTimeoutMs = 10000;
// A refused collection must answer at once; it is given this timeout and
// must come back in well under it.
constexpr int32_t kRefusedTimeoutMs = 4000;
constexpr auto kRefusedLimit = std::chrono::milliseconds(2000);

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
        agent_(commagent::ComponentTestHooks(run->component).Agent()),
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


}  // namespace

void RunCaller(Run* run, int index, kvxhost::HostMsgFactory* factory) {
  Caller caller(run, index, factory);
  caller.Loop();
}

// Checks that neither table holds more slots than the peak of calls pending
// in it. The count is read first: the peak read afterwards is at least the
// peak when the count was read.
void CheckTables(Run* run) {
  const int64_t sync_slots = commagent::ComponentTestHooks(run->component).SyncTable()->Count();
  const int64_t async_slots = commagent::ComponentTestHooks(run->component).AsyncTable()->Count();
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


}  // namespace kvxsoak
