// The host's side of the soak: two next-pipe objects that the component is
// switched between, and one pool of delivering threads behind them that
// answers on a timetable.
//
// A caller writes into its request what the host is to do with it (the
// script, tag kTagScript): answer it once after a delay, inside the send on
// the caller's own thread, twice, after a delay jittered across the caller's
// timeout, or never; and whether to add a stray answer that must never reach
// any caller. The host only carries the script out and counts; the callers
// judge the outcomes, since only they know what they were promised.
//
// Ownership: a pipe owns every request handed to its HandleMessage, whatever
// it answers, and releases it exactly once: inside the send, or on a
// delivering thread when its job runs. Answers are made from the factory of
// their plan (strays from their own), so that the books of each factory show
// how many of its answers the component released rather than handed over.
#ifndef KVX_TESTS_SOAK_SOAK_HOST_H_
#define KVX_TESTS_SOAK_SOAK_HOST_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "commagent/interfaces.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "stage/timed_pool.h"

namespace kvxsoak {

// The request's script: tag kTagScript, one value per index.
constexpr int32_t kTagScript = 201;
enum ScriptIndex : int32_t {
  kIdxPlan = 0,     // a Plan
  kIdxCaller = 1,   // the caller's number, for the hand-over counters
  kIdxMode = 2,     // the call mode the caller used: 1, 2 or 4
  kIdxDelayUs = 3,  // first answer (or release) this long after the send
  kIdxStray = 4,    // a Stray
  kIdxGapUs = 5,    // second answer, or the stray, this long after the first
};

enum Plan : int32_t {
  kPrompt,  // one answer after a short delay; the caller waits long
  kInside,  // one answer inside the send, on the caller's thread
  kTwice,   // two answers with the same packet id; the caller waits long
  kJitter,  // one answer 0-3 ms after the send; the caller waits 1-2 ms
  kDrop,    // no answer; the caller waits 1-2 ms
  kPlans
};
extern const char* const kPlanNames[kPlans];

// Answers that must never reach a caller. Each is built from the request it
// accompanies, so most carry a packet id that a call really waits for.
enum Stray : int32_t {
  kNoStray,
  kUnknownId,    // an id far above any the run hands out
  kIdMax,        // 2147483647: valid, never handed out in a run this short
  kWrongMode,    // the request's id with another call mode
  kNotAnAnswer,  // the request's id and mode with a packet type not 1 or 3
  kIdZero,
  kIdMinusOne,
  kIdMin,        // INT_MIN
  kStrays
};
extern const char* const kStrayNames[kStrays];
// Ids at or above this are never handed out by a run (the run checks it), so
// unknown-id strays cannot pair with a call.
constexpr int32_t kUnknownIdBase = 2000000000;
// The tie value of every stray; a caller's own tie is always positive.
constexpr int32_t kStrayTie = -7;

// Per caller: requests its sends handed to a pipe. Bumped by the pipe inside
// the send, on the caller's own thread.
struct alignas(64) HandOvers {
  std::atomic<int64_t> count{0};
};

struct HostFactories {
  kvxhost::HostMsgFactory* answers[kPlans];  // kDrop's stays unused
  kvxhost::HostMsgFactory* strays;
};

// Runs jobs when they are due, on `threads` delivering threads: the host's
// timed pool (stage/timed_pool.h), with a job that releases a request and
// hands over an answer.
class Deliverers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Job {
    Clock::time_point due;
    // Released when the job runs: the pipe's ownership of a request ends.
    kvxhost::HostMessage* release = nullptr;
    // When set, an answer made from it goes to `to`.
    kvxhost::HostMsgFactory* factory = nullptr;
    IMessageService* to = nullptr;
    IMessageService* from = nullptr;
    int32_t type = 0, id = 0, mode = 0, tie = 0;
  };

  explicit Deliverers(int threads)
      : pool_(threads, [](Job& job) { Run(job); }) {}
  Deliverers(const Deliverers&) = delete;
  Deliverers& operator=(const Deliverers&) = delete;

  // Queues `job` for its due time; once stopping, runs it now instead.
  void Push(const Job& job) {
    if (pool_.Push(job.due, job) != kvxhost::TimedPool<Job>::PushResult::kQueued) {
      Run(job);
    }
  }
  // Blocks until every job pushed has run, including those due later.
  void Drain() { pool_.Drain(); }
  // Runs what is left, then ends and joins the threads.
  void Stop() {
    for (const Job& job : pool_.Stop()) Run(job);
  }
  // Makes and hands over the answer of `job` now, on this thread, and
  // releases its request.
  static void Run(const Job& job);

 private:
  kvxhost::TimedPool<Job> pool_;
};

// Counts of one pipe, or of both together.
struct PipeCounts {
  int64_t requests[5] = {};  // by call mode; [0] counts unknown modes
  int64_t strays[kStrays] = {};
  int64_t bad_stamps = 0;    // wrong id for the mode, wrong route, sender
};

// One next pipe. Any number of callers may send through it at once.
class SoakPipe final : public kvxhost::PipeMember {
 public:
  SoakPipe(const char* name, Deliverers* deliverers,
           const HostFactories& factories, HandOvers* hand_overs,
           int callers, IMessageService* component,
           const char* component_name);

  PipeCounts counts() const;

  // Ownership: takes `message` over; answers 0.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return name_; }

 private:
  // Sends a stray built from `base`: now on this thread when `inside`, else
  // from a delivering thread at `due`.
  void AddStray(Stray stray, const Deliverers::Job& base, bool inside,
                Deliverers::Clock::time_point due);

  // Constant after construction.
  const char* const name_;
  Deliverers* const deliverers_;
  const HostFactories factories_;
  HandOvers* const hand_overs_;
  const int callers_;
  IMessageService* const component_;
  const char* const component_name_;

  // Atomic: bumped by every caller thread.
  std::atomic<int64_t> requests_[5] = {};
  std::atomic<int64_t> strays_[kStrays] = {};
  std::atomic<int64_t> bad_stamps_{0};
};

}  // namespace kvxsoak

#endif  // KVX_TESTS_SOAK_SOAK_HOST_H_
