/*
 * Turns a service transport's books into metric families and a status line, and tracks whether the
 * service is ready. Serving, Draining and Ended move it through its states, each under the mutex
 * that Collect, NotReady and StatusLine also take. A scrape goes from Collect to AddService, which
 * adds the stage's, the budget's and the transport's counts to one MetricSet. An empty state
 * string means ready. Counts that a transport does not keep are recognised by a fallback value.
 */
#include "ops/service_metrics.h"

#include <cstdio>
#include <cstring>

#include "ops/metric_set.h"
#include "ops/transport_metrics.h"

namespace kvxops {

namespace {

// Metric values are doubles, which hold whole counts exactly up to 2 to the power of 53.
double D(int64_t n) { return static_cast<double>(n); }

// The stage's families, either transport's.
void AddStage(const kvxhost::ServiceStageCounters& st, MetricSet* set) {
  // Each row becomes one sample of the same family, told apart by its label; a new kind needs only
  // a new row.
  const struct {
    const char* kind;
    int64_t n;
  } kinds[] = {{"sync", st.sync_requests},
               {"async", st.async_requests},
               {"oneway", st.oneway_consumed},
               {"registration", st.registrations},
               {"other", st.other_released}};
  for (const auto& k : kinds) {
    set->Counter("kvx_service_requests_total",
                 "requests the stage took, by kind", D(k.n),
                 {{"kind", k.kind}});
  }
  const struct {
    const char* outcome;
    int64_t n;
  } outcomes[] = {{"answered", st.answered},
                  {"late", st.late},
                  {"dropped", st.dropped},
                  {"discarded", st.discarded},
                  {"answer_failed", st.answer_failures}};
  for (const auto& o : outcomes) {
    set->Counter("kvx_service_stage_outcomes_total",
                 "what the stage did with the calls it took (late: answered "
                 "after late_delay_ms, also counted as answered; dropped: "
                 "left unanswered by design; discarded: still queued at "
                 "stop)",
                 D(o.n), {{"outcome", o.outcome}});
  }
  const struct {
    const char* when;
    int64_t n;
  } expired[] = {{"on_arrival", st.expired_on_arrival},
                 {"in_queue", st.expired_in_queue}};
  for (const auto& e : expired) {
    set->Counter("kvx_service_stage_expired_total",
                 "calls skipped unanswered because their caller's deadline "
                 "had passed, by when the stage saw it",
                 D(e.n), {{"when", e.when}});
  }
  // Calls taken that have not ended yet: queued, or being answered.
  const int64_t waiting = st.sync_requests + st.async_requests -
                          st.answered - st.dropped - st.discarded -
                          st.queue_full - st.answer_failures -
                          st.expired_on_arrival - st.expired_in_queue;
  // For example, 10 sync and 5 async calls with 9 answered, 1 dropped and 2 refused by a full
  // queue leave 3. Late calls are not subtracted, being among the answered already, and one-way
  // calls are in neither side. Should the ended counts run ahead of the taken ones, the gauge
  // shows 0 rather than a negative depth.
  set->Gauge("kvx_service_stage_queue_depth",
             "calls the stage holds now (queued or being answered)",
             D(waiting > 0 ? waiting : 0));
  // AddBudget adds further reasons to this same family. The help text must stay alike in both
  // places, as MetricSet keeps the one it sees first.
  set->Counter("kvx_service_refused_total",
               "requests refused before the stage answered them, by reason",
               D(st.queue_full), {{"reason", "queue_full"}});
}

// The peers' budget, from a transport that keeps one (its own rows
// "peers_now" and the others, the refusals by reason in the group
// "over_budget_by_reason").
void AddBudget(const kvxhost::ServiceBooks& b, MetricSet* set) {
  // Without this row the transport keeps no budget, and the families below are left out altogether
  // instead of showing zeros.
  if (b.Own("peers_now", -1) < 0) return;
  for (const kvxhost::ServiceRow& row : b.own) {
    // The group may be null, so it is tested before strcmp, which must not be given a null
    // pointer.
    if (row.group == nullptr ||
        std::strcmp(row.group, "over_budget_by_reason") != 0) {
      continue;
    }
    // The row's own name becomes the reason label, so a new refusal reason in the books shows up
    // here without a change.
    set->Counter("kvx_service_refused_total",
                 "requests refused before the stage answered them, by reason",
                 D(row.value), {{"reason", row.name}});
  }
  // The peaks are found by group and name together; one without a row stays at 0.
  int64_t peak_messages = 0, peak_bytes = 0;
  for (const kvxhost::ServiceRow& row : b.own) {
    if (row.group == nullptr || std::strcmp(row.group, "in_flight_peak") != 0) {
      continue;
    }
    if (std::strcmp(row.name, "messages") == 0) peak_messages = row.value;
    if (std::strcmp(row.name, "bytes") == 0) peak_bytes = row.value;
  }
  set->Gauge("kvx_service_budget_in_flight_messages",
             "requests and answers the peers have in flight now",
             D(b.Own("in_flight_messages")));
  set->Gauge("kvx_service_budget_in_flight_bytes",
             "bytes the peers have in flight now", D(b.Own("in_flight_bytes")));
  set->Gauge("kvx_service_budget_peak_messages",
             "the most messages in flight at once", D(peak_messages));
  set->Gauge("kvx_service_budget_peak_bytes",
             "the most bytes in flight at once", D(peak_bytes));
  set->Gauge("kvx_service_peers", "peers in the route table now",
             D(b.Own("peers_now")));
  set->Counter("kvx_service_peers_seen_total",
               "routes the table made since the start", D(b.Own("peers")));
  set->Counter("kvx_service_budget_fair_share_admissions_total",
               "requests admitted past a total: their peer held less than "
               "its fair share",
               D(b.Own("admitted_past_total")));
  set->Counter("kvx_service_budget_admitted_from_reserve_total",
               "requests admitted into the reserve of light peers",
               D(b.Own("admitted_from_reserve")));
}

// A family of the transport's own count `name`, when it keeps one.
void AddOwn(const kvxhost::ServiceBooks& b, const char* name,
            const char* family, const char* help, MetricSet* set) {
  // The fallback separates a count that is not kept from one that is zero: a kept 0 still yields a
  // sample, a missing count yields none.
  const int64_t n = b.Own(name, TransportSample::kNotKept);
  if (n != TransportSample::kNotKept) set->Counter(family, help, D(n));
}

// The caller must keep the books valid throughout, which Collect does by holding its mutex around
// the call.
void AddService(const kvxhost::ServiceBooks& b, MetricSet* set) {
  constexpr int64_t kNo = TransportSample::kNotKept;
  set->Counter("kvx_service_frames_total",
               "frames the service took in (read from its socket, or on its "
               "subscriptions)",
               D(b.frames));
  set->Counter("kvx_service_answers_total", "answers encoded and sent",
               D(b.answers));
  AddOwn(b, "handshake_failures", "kvx_service_handshake_failures_total",
         "connections closed before their handshake completed", set);
  AddOwn(b, "no_reply", "kvx_service_no_reply_total",
         "calls that came without a reply subject", set);
  AddStage(b.stage, set);
  AddBudget(b, set);
  TransportSample t;
  // Borrows the characters of b.kind, so the sample must not be used after b is gone.
  t.transport = b.kind.c_str();
  // Counts this transport lacks are passed on as kNotKept, so one sample type serves each kind of
  // transport.
  t.connects = b.Own("connects", kNo);
  t.disconnects = b.Own("disconnects", kNo);
  t.reconnects = b.Own("reconnects", kNo);
  t.slow_consumer_dropped = b.Own("slow_consumer_dropped", kNo);
  t.publish_failures = b.Own("publish_failures", kNo);
  t.waits = b.Own("waited", kNo);
  t.dropped_would_block = b.Own("would_block", kNo);
  // This is the transport's own row, separate from the stage's queue_full count that AddStage
  // reports as a refusal.
  t.dropped_queue_full = b.Own("queue_full", kNo);
  t.dropped_unroutable = b.Own("unroutable", kNo);
  t.dropped_after_stop = b.Own("after_stop", kNo);
  t.frames_sent = b.Own("sent", kNo);
  // Comes from the wire counters, not from the transport's own rows.
  t.frames_rejected = b.wire.rejected();
  AddTransport(t, set);
}

}  // namespace

// The factory is read without the mutex and after Ended too, so it must live as long as this
// object is read.
ServiceMetrics::ServiceMetrics(const kvxhost::HostMsgFactory* factory)
    : factory_(factory) {}

// Sets the pointer and clears the state under one lock, so a reader cannot see the service as
// ready while the pointer is still unset.
void ServiceMetrics::Serving(const kvxhost::ServiceTransport* service) {
  kvxhost::MutexLock guard(&mutex_);
  service_ = service;
  state_.clear();
}

// Leaves service_ in place: readiness turns negative while scrapes go on reading the counts of the
// calls being finished.
void ServiceMetrics::Draining() {
  kvxhost::MutexLock guard(&mutex_);
  state_ = "draining: taking no more requests";
}

// Call this before the service is destroyed. Readers use the pointer only under the mutex, so once
// this returns none of them still holds it.
void ServiceMetrics::Ended() {
  kvxhost::MutexLock guard(&mutex_);
  service_ = nullptr;
  state_ = "stopped";
}

// The mutex is held while the books are read, so Ended waits for a scrape in progress. After
// Ended, only the message families remain.
std::vector<prometheus::MetricFamily> ServiceMetrics::Collect() const {
  MetricSet set;
  {
    kvxhost::MutexLock guard(&mutex_);
    if (service_ != nullptr) AddService(service_->books(), &set);
  }
  AddMessages({factory_->created(), factory_->released(), factory_->alive(),
               factory_->double_releases()},
              &set);
  return set.Take();
}

// Returns a copy made under the lock, since the state may change right after. BeginRequest calls
// this with the registry locked.
std::string ServiceMetrics::NotReady() const {
  kvxhost::MutexLock guard(&mutex_);
  return state_;
}

// Copies the stage's counts and the state under the lock and formats them after releasing it.
std::string ServiceMetrics::StatusLine() const {
  kvxhost::ServiceStageCounters st;
  std::string state;
  {
    kvxhost::MutexLock guard(&mutex_);
    if (service_ != nullptr) st = service_->books().stage;
    state = state_.empty() ? "serving" : state_;
  }
  char line[512];
  // The total covers sync, async and one-way requests, so 3, 2 and 1 print as 6; registrations and
  // other released messages are not in it. A line too long for the buffer is cut, not overrun.
  std::snprintf(line, sizeof line,
                "status: %s; %lld requests (%lld sync, %lld async, %lld "
                "one-way), %lld answered, %lld dropped, %lld refused with "
                "the queue full; %lld messages alive",
                state.c_str(),
                static_cast<long long>(st.sync_requests + st.async_requests +
                                       st.oneway_consumed),
                static_cast<long long>(st.sync_requests),
                static_cast<long long>(st.async_requests),
                static_cast<long long>(st.oneway_consumed),
                static_cast<long long>(st.answered),
                static_cast<long long>(st.dropped),
                static_cast<long long>(st.queue_full),
                static_cast<long long>(factory_->alive()));
  return line;
}

}  // namespace kvxops
