// A stand-in for the services behind the host's pipe: the next pipe of a
// component.
//
// The stage takes every message a component sends it:
//   * the registration message (no call mode) is reported on
//     `options.report` and released;
//   * a synchronous or asynchronous request (call mode 1 or 2) is queued and
//     answered by a pool of worker threads after `delay_us` plus up to
//     `jitter_us`, through the sender's HandleMessage. The answer carries
//     packet type 1 or 3, the request's packet id and call mode, and every
//     other field of the request copied over, so a caller can tell that the
//     answer is its own. A share of requests gets no answer at all, and a
//     share gets its answer only after `late_delay_ms`, so that callers'
//     timeouts and late answers happen for real;
//   * a one-way request (call mode 4), and anything else, is released.
//
// Deadlines: a request that carries one (tag 62 index 0, the caller's
// remaining milliseconds when it sent it) is due to be started by then,
// counted from its arrival here. A worker that takes a request whose
// deadline has passed skips it: no answer is made (the caller has given
// up; an answer would only be released as late), the request is released
// and counted (expired_in_queue), and the unanswered notice is told. A
// request that comes with no time left (0 or less) is skipped at once
// (expired_on_arrival). Late answers by design (late_percent) model work
// that overran after it started, and are made as before.
//
// Ownership: the stage owns every message handed to its HandleMessage and
// releases each exactly once: at once, after its answer is made, or at Stop
// when it is still queued. Answers come from the factory and pass to the
// sender. Every message handed in must come from `factory`'s kind of
// message (kvxhost::HostMessage): the stage reads route texts through it.
//
// Threads: HandleMessage may be called from any number of threads. Answers
// are delivered on the stage's worker threads, or, when the stage answers at
// once (no delay, no jitter, answer_inline), on the thread that handed the
// request in, before HandleMessage returns. The pool wakes a worker only
// when a job becomes the earliest one. Every sender must stay valid until
// Stop returns.
#ifndef KVX_REFHOST_STAGE_SERVICE_STAGE_H_
#define KVX_REFHOST_STAGE_SERVICE_STAGE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "commagent/interfaces.h"
#include "objects/counter.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "objects/thread_annotations.h"
#include "stage/even_share.h"
#include "stage/timed_pool.h"

namespace kvxhost {

struct ServiceStageOptions {
  int workers = 4;             // answering threads, at least 1
  int delay_us = 500;          // base delay before an answer
  int jitter_us = 500;         // plus a uniform draw from [0, jitter_us]
  double drop_percent = 0;     // share of requests that get no answer
  double late_percent = 0;     // share answered only after late_delay_ms
  int late_delay_ms = 100;     // keep above the callers' timeout
  double type3_percent = 50;   // share of answers with packet type 3, not 1
  uint64_t seed = 1;           // for the jitter
  // Requests waiting for their answer (the late ones included); past it a
  // request is released unanswered and counted as queue_full.
  int queue_max = 4096;
  // With no delay and no jitter, a request due for an answer now is
  // answered on the thread that hands it in, with no worker hand-off (late
  // ones still wait on a worker).
  bool answer_inline = true;
  FILE* report = stdout;       // the registration line; null keeps quiet
};

// Shares are spread evenly over the requests in order of arrival (never by
// chance), so a run of N requests with 5% dropped drops N/20 of them. When a
// request is due to be both dropped and late it is dropped, and the next one
// is late instead, so the late count may trail by one.
struct ServiceStageCounters {
  Counter registrations;
  Counter sync_requests;
  Counter async_requests;
  Counter oneway_consumed;
  Counter other_released;  // no known call mode, and not a registration
  Counter answered;        // answers handed to the sender
  Counter dropped;         // requests released with no answer, by design
  Counter late;            // requests answered after late_delay_ms
  Counter discarded;       // still queued at Stop, released unanswered
  Counter queue_full;      // refused: queue_max requests were waiting
  Counter answer_failures; // the factory gave no message for an answer
  Counter route_mismatches;  // request route differs from registration
  // Skipped unanswered because the caller's deadline had passed (see
  // above), by when it was seen.
  Counter expired_on_arrival;
  Counter expired_in_queue;
};

class ServiceStage final : public PipeMember {
 public:
  // Starts the workers.
  ServiceStage(HostMsgFactory* factory, const ServiceStageOptions& options);
  // Stop().
  ~ServiceStage();
  ServiceStage(const ServiceStage&) = delete;
  ServiceStage& operator=(const ServiceStage&) = delete;

  // Blocks until every queued request has been answered, including the late
  // ones. Requests that come in meanwhile are waited for too.
  void Drain();
  // Stops and joins the workers. Requests still queued are released without
  // an answer (counted as discarded); messages handed in afterwards are
  // released at once. Idempotent.
  void Stop();

  ServiceStageCounters counters() const;
  // Identity from the last registration message; empty before one came.
  std::string registered_name() const;
  std::string registered_key() const;

  // IKnown: nothing is counted; the stage answers no interface names.
  int32_t QueryInterface(const char* name, void** out) override;
  // IMessageService. Ownership: takes `message` over. `sender` receives the
  // answer, if any. Always returns 0.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  // HandleMessage that tells the caller what became of the request: true
  // when it was queued or answered at once, so `sender` gets exactly one
  // answer (unless Stop discards it first); false when it was consumed or
  // refused at once and `sender` will hear nothing of it. An answer made at
  // once reaches `sender` before Submit returns. `queued`, when given, is
  // told on this thread before a worker can have the request (so before
  // its answer can come), and only when the request goes to a worker.
  class QueuedNotice {
   public:
    virtual void OnQueued() = 0;

   protected:
    ~QueuedNotice() = default;
  };
  bool Submit(HostMessage* message, IMessageService* sender,
              QueuedNotice* queued = nullptr);
  // Told, on a worker's thread, of a request that went to a worker and got
  // no answer because no message could be had for one (answer_failures)
  // or because its deadline had passed (expired_in_queue):
  // its sender and its packet id, so that the sender's books can end it. A
  // request answered at once tells no one: its Submit's caller sees that no
  // answer came before Submit returned. Set before the first Submit.
  using Unanswered =
      std::function<void(IMessageService* sender, int32_t packet_id)>;
  void set_unanswered(Unanswered unanswered) {
    unanswered_ = std::move(unanswered);
  }
  const char* GetName() override { return "service-stage"; }

 private:
  // A request waiting for its answer. Owned by the pool until it runs or
  // Stop returns it; then `request` is released.
  struct Job {
    HostMessage* request;
    IMessageService* reply_to;
    int32_t packet_type;
    // Past it a worker skips the request; max() when none applies.
    std::chrono::steady_clock::time_point deadline;
  };
  using Pool = TimedPool<Job>;
  enum class Fate { kAnswer, kLate, kDrop };

  void Register(HostMessage* message);
  // Returns true when the request was queued or answered at once.
  bool Enqueue(HostMessage* request, IMessageService* sender,
               QueuedNotice* queued);
  // Makes and hands over the answer, releases the request; on a pool
  // thread (`queued`) or on the submitting one.
  void Answer(const Job& job, bool queued);
  Fate NextFate() KVXH_REQUIRES(mutex_);
  bool NextIsType3() KVXH_REQUIRES(mutex_);
  // Counts a request whose route differs from the registration's.
  void CheckRoute(const HostMessage* request) KVXH_REQUIRES(mutex_);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const ServiceStageOptions options_;
  Unanswered unanswered_;  // set before the first Submit, then constant

  mutable Mutex mutex_;
  // Inline answers being made on callers' threads; Drain and Stop wait for
  // none to be left.
  std::condition_variable inline_idle_;
  int inline_running_ KVXH_GUARDED_BY(mutex_) = 0;
  // Set by Stop: no inline answer starts after it.
  bool stopping_ KVXH_GUARDED_BY(mutex_) = false;
  EvenShare drop_ KVXH_GUARDED_BY(mutex_);
  EvenShare late_ KVXH_GUARDED_BY(mutex_);
  EvenShare type3_ KVXH_GUARDED_BY(mutex_);
  std::mt19937_64 rng_ KVXH_GUARDED_BY(mutex_);
  std::string name_ KVXH_GUARDED_BY(mutex_);
  std::string key_ KVXH_GUARDED_BY(mutex_);

  // Bumped on callers' and workers' threads alike (relaxed).
  ServiceStageCounters counts_;

  // The answering threads; thread-safe itself. Made last and ended first
  // (Stop), so its jobs never outlive what they use.
  Pool pool_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_STAGE_SERVICE_STAGE_H_
