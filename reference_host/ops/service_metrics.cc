#include "ops/service_metrics.h"

#include <cstdio>

#include "ops/metric_set.h"
#include "ops/transport_metrics.h"

namespace kvxops {

namespace {

double D(int64_t n) { return static_cast<double>(n); }

// The stage's families, either transport's.
void AddStage(const kvxhost::ServiceStageCounters& st, MetricSet* set) {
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
  set->Gauge("kvx_service_stage_queue_depth",
             "calls the stage holds now (queued or being answered)",
             D(waiting > 0 ? waiting : 0));
  set->Counter("kvx_service_refused_total",
               "requests refused before the stage answered them, by reason",
               D(st.queue_full), {{"reason", "queue_full"}});
}

void AddBudget(const kvxhost::PeerBudgetCounters& b, MetricSet* set) {
  for (size_t i = 1; i < b.refused.size(); ++i) {
    set->Counter("kvx_service_refused_total",
                 "requests refused before the stage answered them, by reason",
                 D(b.refused[i]),
                 {{"reason", kvxhost::BudgetVerdictName(
                                 static_cast<kvxhost::BudgetVerdict>(i))}});
  }
  set->Gauge("kvx_service_budget_in_flight_messages",
             "requests and answers the peers have in flight now",
             D(b.messages));
  set->Gauge("kvx_service_budget_in_flight_bytes",
             "bytes the peers have in flight now", D(b.bytes));
  set->Gauge("kvx_service_budget_peak_messages",
             "the most messages in flight at once", D(b.peak_messages));
  set->Gauge("kvx_service_budget_peak_bytes",
             "the most bytes in flight at once", D(b.peak_bytes));
  set->Gauge("kvx_service_peers", "peers in the route table now", D(b.peers));
  set->Counter("kvx_service_peers_seen_total",
               "routes the table made since the start", D(b.made));
  set->Counter("kvx_service_budget_fair_share_admissions_total",
               "requests admitted past a total: their peer held less than "
               "its fair share",
               D(b.admitted_past_total));
  set->Counter("kvx_service_budget_admitted_from_reserve_total",
               "requests admitted into the reserve of light peers",
               D(b.admitted_from_reserve));
}

void AddZmq(const kvxhost::ZmqService& server, MetricSet* set) {
  const kvxhost::ZmqServiceCounters c = server.counters();
  set->Counter("kvx_service_frames_total", "frames read from the socket",
               D(c.frames));
  set->Counter("kvx_service_answers_total", "answers encoded and sent",
               D(c.answers));
  set->Counter("kvx_service_handshake_failures_total",
               "connections closed before their handshake completed",
               D(c.handshake_failures));
  AddStage(server.stage(), set);
  AddBudget(c.budget, set);
  TransportSample t;
  t.transport = "zmq";
  t.waits = c.socket.waited;
  t.dropped_would_block = c.socket.would_block;
  t.dropped_queue_full = c.socket.queue_full;
  t.dropped_unroutable = c.socket.unroutable;
  t.dropped_after_stop = c.socket.after_stop;
  t.frames_sent = c.socket.sent;
  t.frames_rejected = server.wire().rejected();
  AddTransport(t, set);
}

void AddNats(const kvxhost::NatsService& service, MetricSet* set) {
  const kvxhost::NatsServiceCounters c = service.counters();
  set->Counter("kvx_service_frames_total",
               "messages on the service's subscriptions", D(c.frames));
  set->Counter("kvx_service_answers_total", "answers published",
               D(c.answers));
  set->Counter("kvx_service_no_reply_total",
               "calls that came without a reply subject", D(c.no_reply));
  AddStage(service.stage(), set);
  TransportSample t;
  t.transport = "nats";
  t.connects = 1 + c.reconnects;
  t.disconnects = c.disconnects;
  t.reconnects = c.reconnects;
  t.slow_consumer_dropped = c.slow_consumer_dropped;
  t.publish_failures = c.publish_failures;
  t.frames_rejected = service.wire().rejected();
  AddTransport(t, set);
}

}  // namespace

ServiceMetrics::ServiceMetrics(const kvxhost::HostMsgFactory* factory)
    : factory_(factory) {}

void ServiceMetrics::Serving(const kvxhost::ZmqService* zmq,
                             const kvxhost::NatsService* nats) {
  std::lock_guard<std::mutex> guard(mutex_);
  zmq_ = zmq;
  nats_ = nats;
  state_.clear();
}

void ServiceMetrics::Draining() {
  std::lock_guard<std::mutex> guard(mutex_);
  state_ = "draining: taking no more requests";
}

void ServiceMetrics::Ended() {
  std::lock_guard<std::mutex> guard(mutex_);
  zmq_ = nullptr;
  nats_ = nullptr;
  state_ = "stopped";
}

std::vector<prometheus::MetricFamily> ServiceMetrics::Collect() const {
  MetricSet set;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (zmq_ != nullptr) AddZmq(*zmq_, &set);
    if (nats_ != nullptr) AddNats(*nats_, &set);
  }
  AddMessages({factory_->created(), factory_->released(), factory_->alive(),
               factory_->double_releases()},
              &set);
  return set.Take();
}

std::string ServiceMetrics::NotReady() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

std::string ServiceMetrics::StatusLine() const {
  kvxhost::ServiceStageCounters st;
  std::string state;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (zmq_ != nullptr) st = zmq_->stage();
    if (nats_ != nullptr) st = nats_->stage();
    state = state_.empty() ? "serving" : state_;
  }
  char line[512];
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
