/*
 * Gathers the host's figures for a metrics scrape, a readiness check and a status line. Call
 * counts come from the workload's books and message counts from the factory; pipe counts come from
 * the live pipe objects between PipeUp and PipeStopped, and from the final report afterwards. All
 * of these are borrowed pointers, and the pipe's are read only under mutex_. PipeStopped must
 * therefore be called before the pipe's objects are destroyed: once it returns, no reader here
 * touches them.
 */
#include "ops/host_metrics.h"

#include <cstdio>

#include "ops/metric_set.h"
#include "ops/transport_metrics.h"

namespace kvxops {

namespace {

using kvxtool::ModeCounts;

double D(int64_t n) { return static_cast<double>(n); }

// The transport's families from its books: the rows every transport has,
// and those of its own rows it keeps (a row it does not keep is left out).
TransportSample SampleOf(const kvxhost::HostBooks& b) {
  // The fallback handed to Own, so that a row the transport does not keep stays distinct from one
  // that stands at 0.
  constexpr int64_t kNo = TransportSample::kNotKept;
  TransportSample t;
  // Borrowed text: the books must outlive the sample and keep their kind unchanged until the
  // sample has been written out.
  t.transport = b.kind.c_str();
  t.connects = b.connects;
  t.disconnects = b.disconnects;
  t.reconnects = b.reconnects;
  t.not_delivered = b.not_delivered;
  t.frames_sent = b.sent;
  t.frames_rejected = b.wire.rejected();
  t.no_responders = b.Own("no_responders", kNo);
  t.slow_consumer_dropped = b.Own("slow_consumer_dropped", kNo);
  t.publish_failures = b.Own("publish_failures", kNo);
  t.waits = b.Own("waited", kNo);
  t.dropped_would_block = b.Own("would_block", kNo);
  t.dropped_queue_full = b.Own("queue_full", kNo);
  t.dropped_after_stop = b.Own("after_stop", kNo);
  return t;
}

// The pipe's books at one moment, live or from the report.
struct PipeBooks {
  bool transport = false;
  kvxhost::HostBooks books;  // the sample's kind points into it
  kvxtool::LedgerCounts ledger;
  bool have_ledger = false;
};

// Writes the per-mode families from one row of totals. Sync and async calls are split by five
// outcomes, and what these leave over is summed as calls in flight.
void AddModes(const kvxtool::WorkloadBooks::Row& w, MetricSet* set) {
  static double bounds[kvxtool::kLatencyBounds];
  // Fills the bounds once, turning microseconds into seconds (250 becomes 0.00025). The
  // initialisation of a function's static runs once even when several threads arrive together, so
  // concurrent scrapes never see a half-filled table.
  static const bool filled = [] {
    for (size_t i = 0; i < kvxtool::kLatencyBounds; ++i) {
      bounds[i] = kvxtool::kLatencyBoundsUs[i] / 1e6;
    }
    return true;
  }();
  (void)filled;
  const struct {
    const char* mode;
    const ModeCounts* c;
  } modes[] = {{"sync", &w.sync}, {"async", &w.async}, {"oneway", &w.oneway}};
  int64_t in_flight = 0;
  for (const auto& m : modes) {
    const ModeCounts& c = *m.c;
    set->Counter("kvx_host_requests_total",
                 "requests handed to the agent, by call mode", D(c.calls),
                 {{"mode", m.mode}});
    // A one-way send expects no answer, so it has just two outcomes: 10 calls with 3 failed sends
    // give 7 taken. It adds nothing to in_flight.
    if (std::string(m.mode) == "oneway") {
      const struct {
        const char* outcome;
        int64_t n;
      } sends[] = {{"taken", c.calls - c.send_failed},
                   {"send_failed", c.send_failed}};
      for (const auto& s : sends) {
        set->Counter("kvx_host_oneway_sends_total",
                     "one-way sends, by outcome (taken: the agent took it)",
                     D(s.n), {{"outcome", s.outcome}});
      }
    } else {
      const struct {
        const char* outcome;
        int64_t n;
      } outcomes[] = {{"answered", c.answered},
                      {"timed_out", c.timed_out},
                      {"send_failed", c.send_failed},
                      {"not_delivered", c.not_delivered},
                      {"wrong", c.wrong}};
      for (const auto& o : outcomes) {
        set->Counter("kvx_host_calls_total",
                     "calls that expect an answer, by call mode and outcome",
                     D(o.n), {{"mode", m.mode}, {"outcome", o.outcome}});
      }
      // Whatever no outcome has claimed yet is still under way: 10 calls with 6 answered and 1
      // timed out leave 3.
      in_flight += c.calls - c.answered - c.timed_out - c.send_failed -
                   c.not_delivered - c.wrong;
    }
    set->Histogram("kvx_host_call_latency_seconds",
                   "from a call's send until its caller took the answer "
                   "(one-way: the send itself), by call mode",
                   {{"mode", m.mode}}, bounds, c.latency_buckets,
                   kvxtool::kLatencyBounds, D(c.latency_sum_us) / 1e6);
  }
  // A negative difference is shown as 0.
  set->Gauge("kvx_host_calls_in_flight",
             "calls sent whose caller has not settled them yet",
             D(in_flight > 0 ? in_flight : 0));
}

}  // namespace

HostMetrics::HostMetrics(const kvxtool::WorkloadBooks* workload,
                         const kvxhost::HostMsgFactory* factory)
    : workload_(workload), factory_(factory) {}

// The reason shows in NotReady only while no final report, stage or transport is set.
void HostMetrics::Waiting(const std::string& why) {
  kvxhost::MutexLock guard(&mutex_);
  waiting_ = why;
}

// Each pointer may be null, as the readers test them one by one: without a ledger or a transport,
// the families drawn from it are left out.
void HostMetrics::PipeUp(const kvxtool::AnswerLedger* ledger,
                         const kvxhost::ServiceStage* stage,
                         const kvxhost::HostTransport* transport) {
  kvxhost::MutexLock guard(&mutex_);
  ledger_ = ledger;
  stage_ = stage;
  transport_ = transport;
}

void HostMetrics::PipeStopped(const kvxtool::HostReport* report) {
  // The live pointers are dropped and the report put in place under one lock, so a scrape sees
  // either the running pipe or its final figures. The report is read again at each later scrape
  // and must stay alive as long.
  kvxhost::MutexLock guard(&mutex_);
  ledger_ = nullptr;
  stage_ = nullptr;
  transport_ = nullptr;
  final_ = report;
}

std::vector<prometheus::MetricFamily> HostMetrics::Collect() const {
  MetricSet set;
  const kvxtool::WorkloadBooks::Row w = workload_->Totals();
  AddModes(w, &set);
  PipeBooks pipe;
  {
    // Held only while the books are copied; the families are built from the copies after it is
    // released, so formatting does not hold up PipeStopped.
    kvxhost::MutexLock guard(&mutex_);
    if (final_ != nullptr) {
      const kvxtool::HostReport& r = *final_;
      pipe.transport = r.transport;
      pipe.books = r.books;
      pipe.ledger = r.ledger;
      pipe.have_ledger = true;
    } else {
      if (ledger_ != nullptr) {
        pipe.ledger = ledger_->counts();
        pipe.have_ledger = true;
      }
      if (transport_ != nullptr) {
        pipe.transport = true;
        pipe.books = transport_->books();
      }
    }
  }
  if (pipe.have_ledger) {
    // As the summary counts them: answers the ledger matched to a call
    // sent, less those a caller took.
    const int64_t late =
        pipe.ledger.matched - kvxtool::AnswersTaken(w.sync, w.async);
    set.Gauge("kvx_host_late_answers",
              "answers matched to a call sent that no caller took (after the "
              "run: those that came after their call's timeout; while calls "
              "run, also those on their way to their caller)",
              D(late > 0 ? late : 0));
    set.Counter("kvx_host_unmatched_answers_total",
                "answers that matched no call sent", D(pipe.ledger.unmatched));
    set.Counter("kvx_host_answers_total", "answers from the pipe",
                D(pipe.ledger.answers));
  }
  if (pipe.transport) {
    set.Counter("kvx_host_oneway_undelivered_total",
                "one-way sends the agent took that the transport could not "
                "deliver",
                D(pipe.books.oneway_undelivered));
    AddTransport(SampleOf(pipe.books), &set);
  }
  // These are separate reads of counters that may be moving, so during a run alive need not equal
  // created minus released in the same scrape.
  AddMessages({factory_->created(), factory_->released(), factory_->alive(),
               factory_->double_releases()},
              &set);
  return set.Take();
}

// An empty answer means ready. The order of the tests matters: a finished run wins over
// everything, a stage counts as ready at once, and a transport is asked for its own state before
// the waiting reason is used.
std::string HostMetrics::NotReady() const {
  kvxhost::MutexLock guard(&mutex_);
  if (final_ != nullptr) return "the run ended and its pipe is closed";
  if (stage_ != nullptr) return "";
  if (transport_ != nullptr) return transport_->NotReady();
  return waiting_;
}

std::string HostMetrics::StatusLine() const {
  const kvxtool::WorkloadBooks::Row w = workload_->Totals();
  // NotReady takes mutex_ itself, and that mutex is not recursive, so it must be called without
  // the lock held.
  const std::string ready = NotReady();
  char line[512];
  // The joined "not ready" text is a temporary that lives until the end of this whole call, so its
  // c_str() stays valid here. A line longer than the buffer is cut, still with its terminator.
  std::snprintf(
      line, sizeof line,
      "status: %lld requests (%lld sync, %lld async, %lld one-way), %lld "
      "answered, %lld timed out; %lld messages alive; %s",
      static_cast<long long>(w.sync.calls + w.async.calls + w.oneway.calls),
      static_cast<long long>(w.sync.calls),
      static_cast<long long>(w.async.calls),
      static_cast<long long>(w.oneway.calls),
      static_cast<long long>(w.sync.answered + w.async.answered),
      static_cast<long long>(w.sync.timed_out + w.async.timed_out),
      static_cast<long long>(factory_->alive()),
      ready.empty() ? "ready" : ("not ready: " + ready).c_str());
  return line;
}

}  // namespace kvxops
