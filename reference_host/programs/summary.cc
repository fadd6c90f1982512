#include "programs/summary.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <string>

namespace kvxtool {

namespace {

using Json = nlohmann::ordered_json;

// A call is a synchronous or asynchronous request, which expects an
// answer; a one-way send expects none. A request is either.
struct Row {
  const char* name;
  const ModeStats* stats;
  bool expects_answer;
};

std::vector<Row> Rows(const WorkloadResult& w) {
  return {{"sync", &w.sync, true},
          {"async", &w.async, true},
          {"oneway", &w.oneway, false}};
}

int64_t TotalRequests(const WorkloadResult& w) {
  return w.sync.calls + w.async.calls + w.oneway.calls;
}

double RequestsPerSecond(const WorkloadResult& w) {
  return w.elapsed_s > 0
             ? static_cast<double>(TotalRequests(w)) / w.elapsed_s
             : 0.0;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

long long L(int64_t n) { return static_cast<long long>(n); }

// The counts the shares are taken of. A call whose send failed is a call
// not answered; a one-way send is delivered unless its send failed or the
// transport could not deliver it (`oneway_undelivered` must be filled).
struct Shares {
  int64_t calls;  // calls, which expect an answer
  int64_t answered;
  int64_t oneway_sends;
  int64_t delivered;
};

Shares SharesOf(const HostReport& r) {
  const WorkloadResult& w = r.workload;
  return {w.sync.calls + w.async.calls, w.sync.answered + w.async.answered,
          w.oneway.calls,
          w.oneway.calls - w.oneway.send_failed - r.oneway_undelivered};
}

// What a one-way send that left counts as: ZeroMQ hands it to a connected
// service's socket, the bus only to its server, which drops it when nobody
// subscribes and never says so.
const char* OnewayLeft(const HostReport& r) {
  return r.nats ? "published (the bus does not say whether a service took "
                  "them)"
                : "delivered";
}

// 100 when there is nothing to count: no call of a kind is no shortfall.
double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) /
                         static_cast<double>(whole)
                   : 100.0;
}

// --- The verdict ---

// The message factory's books and the callers' answers.
void CheckExactness(HostReport* r, const char* pipe) {
  const WorkloadResult& w = r->workload;
  auto& p = r->problems;
  if (r->messages_alive != 0) {
    p.push_back(Plural(r->messages_alive, "message", "messages") +
                " still alive at the end");
  }
  if (r->double_releases != 0) {
    p.push_back(Plural(r->double_releases, "message", "messages") +
                " released twice");
  }
  const int64_t wrong = w.sync.wrong + w.async.wrong;
  if (wrong != 0) {
    p.push_back(Plural(wrong, "caller", "callers") +
                " got an answer that was not theirs");
  }
  if (r->late_answers_released < 0) {
    p.push_back(std::string("callers took more answers than ") + pipe +
                " delivered for their requests");
  }
  if (r->function_list_answer != 0 || r->functions.empty()) {
    p.push_back("the management function list could not be read");
  }
}

// What the pipe saw against what the callers sent.
void CheckFlows(HostReport* r, const char* pipe) {
  const WorkloadResult& w = r->workload;
  const kvxhost::ServiceStageCounters& st = r->stage;
  const kvxhost::ZmqPipeCounters& tc = r->transport_counters;
  auto& p = r->problems;
  const int64_t registrations =
      r->transport ? tc.registrations.load() : st.registrations.load();
  if (registrations != 1) {
    p.push_back(std::string(pipe) + " got " +
                Plural(registrations, "registration", "registrations") +
                ", expected 1");
  }
  const struct {
    const char* kind;
    int64_t sent, seen;
  } flows[] = {
      {"synchronous", w.sync.calls - w.sync.send_failed,
       r->transport ? tc.sync_requests.load() : st.sync_requests.load()},
      {"asynchronous", w.async.calls - w.async.send_failed,
       r->transport ? tc.async_requests.load() : st.async_requests.load()},
      {"one-way", w.oneway.calls - w.oneway.send_failed,
       r->transport ? tc.oneway_requests.load() : st.oneway_consumed.load()},
  };
  for (const auto& f : flows) {
    if (f.sent != f.seen) {
      p.push_back(std::string("callers sent ") + std::to_string(f.sent) +
                  " " + f.kind + " requests, " + pipe + " got " +
                  std::to_string(f.seen));
    }
  }
}

// The pipe's own books: the transport answers for its end only (what the
// service did is its own business; it may have stopped), the stage for
// every request.
void CheckPipe(HostReport* r) {
  const kvxhost::ServiceStageCounters& st = r->stage;
  const kvxhost::ZmqPipeCounters& tc = r->transport_counters;
  auto& p = r->problems;
  if (r->transport) {
    if (tc.encode_failures != 0) {
      p.push_back(Plural(tc.encode_failures, "request", "requests") +
                  " could not be encoded");
    }
    return;
  }
  const int64_t timed_out =
      r->workload.sync.timed_out + r->workload.async.timed_out;
  if (timed_out < st.dropped) {
    p.push_back("fewer calls timed out than requests went unanswered");
  }
  if (st.route_mismatches != 0) {
    p.push_back(Plural(st.route_mismatches, "request", "requests") +
                " carried another sender identity than the registration");
  }
  if (st.discarded != 0) {
    p.push_back(Plural(st.discarded, "request", "requests") +
                " left unanswered at stop");
  }
}

// The shares against the threshold.
void JudgeShares(HostReport* r) {
  const Shares s = SharesOf(*r);
  r->answered_percent = Percent(s.answered, s.calls);
  r->delivered_percent = Percent(s.delivered, s.oneway_sends);
  const double min = r->min_answered_percent;
  char line[256];
  if (r->answered_percent < min) {
    std::snprintf(line, sizeof line,
                  "%lld of %lld calls answered (%.2f%%), below the "
                  "threshold of %g%% (min_answered_percent)",
                  L(s.answered), L(s.calls), r->answered_percent, min);
    r->shortfall = line;
  } else if (r->delivered_percent < min) {
    std::snprintf(line, sizeof line,
                  "%lld of %lld one-way sends %s (%.2f%%), below the "
                  "threshold of %g%% (min_answered_percent)",
                  L(s.delivered), L(s.oneway_sends), OnewayLeft(*r),
                  r->delivered_percent, min);
    r->shortfall = line;
  }
  r->below_threshold = !r->shortfall.empty();
}

// Answers matching no call sent break the protocol: the count and the
// likely cause, unless they are allowed.
void JudgeUnmatched(HostReport* r) {
  // On the bus an answer whose subject names no call, or whose frame is not
  // the call's its subject names, stops at the pipe: counted there, never
  // seen by the agent.
  const int64_t at_bus = r->nats ? r->nats_counters.unmatched.load() : 0;
  if (at_bus > 0 && !r->allow_unmatched_answers) {
    r->unmatched_failure =
        Plural(at_bus, "answer", "answers") +
        " on the inbox matched no call of this host (the service does not "
        "copy the request's packet id (tag 11) or call mode (tag 61), "
        "answers to another subject than the request's reply subject, or "
        "another client publishes there); allow them with "
        "--allow-unmatched-answers 1 or allow_unmatched_answers=\"1\" of "
        "<workload>";
    return;
  }
  if (r->unmatched_answers == 0 || r->allow_unmatched_answers) return;
  std::string cause;
  if (r->unmatched_oneway == r->unmatched_answers) {
    cause = "all carry the one-way call mode 4: the service answers one-way "
            "sends, which take no answer";
  } else if (r->unmatched_oneway > 0) {
    cause = std::to_string(r->unmatched_oneway) +
            " carry the one-way call mode 4 (the service answers one-way "
            "sends, which take no answer); the others do not copy the "
            "request's packet id (tag 11) or call mode (tag 61), or answer a "
            "call twice";
  } else {
    cause = "the service does not copy the request's packet id (tag 11) or "
            "call mode (tag 61), or answers a call twice";
  }
  r->unmatched_failure =
      Plural(r->unmatched_answers, "answer", "answers") +
      " matched no call sent (" + cause +
      "); allow them with --allow-unmatched-answers 1 or "
      "allow_unmatched_answers=\"1\" of <workload>";
}

// --- The table ---

void PrintModes(const WorkloadResult& w, FILE* out) {
  std::fprintf(out, "\n%-8s %9s %9s %9s %9s %9s %6s %9s %9s %9s %9s\n",
               "mode", "requests", "answered", "timed out", "send fail",
               "not deliv", "wrong", "p50 us", "p90 us", "p99 us", "max us");
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    auto cell = [&](int64_t n) {
      return row.expects_answer ? std::to_string(n) : std::string("-");
    };
    std::fprintf(out, "%-8s %9lld %9s %9s %9lld %9s %6s %9u %9u %9u %9u\n",
                 row.name, L(s.calls), cell(s.answered).c_str(),
                 cell(s.timed_out).c_str(), L(s.send_failed),
                 cell(s.not_delivered).c_str(), cell(s.wrong).c_str(),
                 Percentile(lat, 0.50),
                 Percentile(lat, 0.90), Percentile(lat, 0.99),
                 lat.empty() ? 0u : lat.back());
  }
  std::fprintf(out,
               "(Latency runs from each call's own send until its caller took "
               "the answer.\n Asynchronous answers are collected in send "
               "order, %d per batch: an answer that came\n early waits until "
               "the calls sent before it in its batch are collected, so the\n"
               " asynchronous figures, the maximum most, include that "
               "head-of-line wait.\n One-way latency is the time of the send "
               "itself.)\n",
               w.async_batch);
  std::fprintf(out,
               "\n%lld requests (%lld calls, %lld one-way sends) in %.3f s: "
               "%.0f requests/s\n",
               L(TotalRequests(w)), L(w.sync.calls + w.async.calls),
               L(w.oneway.calls), w.elapsed_s, RequestsPerSecond(w));
}

// The bus's counts by reason, for the table and the result line.
std::string NatsNotes(const HostReport& r) {
  const kvxhost::NatsPipeCounters& n = r.nats_counters;
  char line[640];
  std::snprintf(line, sizeof line,
                "no_responders=%lld disconnects=%lld reconnects=%lld "
                "slow_consumer_dropped=%lld rejected=%lld forged=%lld "
                "unmatched=%lld too_large=%lld publish_failures=%lld "
                "permission_errors=%lld queue_full=%lld stale_in_queue=%lld "
                "not_connected=%lld slow_writes=%lld",
                L(n.no_responders), L(n.disconnects), L(n.reconnects),
                L(n.slow_consumer_dropped), L(r.frames_rejected),
                L(n.forged), L(n.unmatched), L(n.too_large),
                L(n.publish_failures), L(n.permission_errors),
                L(n.queue_full), L(n.stale_in_queue), L(n.not_connected),
                L(n.slow_writes));
  return line;
}

// The answer frames the decoder refused, by reason, with no line end.
void PrintRejected(const HostReport& r, FILE* out) {
  std::fprintf(out, "  bad answer frames: %lld refused by the decoder",
               L(r.frames_rejected));
  for (size_t i = 0; i < std::size(r.rejected_by_reason); ++i) {
    if (r.rejected_by_reason[i] == 0) continue;
    std::fprintf(out, " %s=%lld",
                 kvxhost::WireStatusName(static_cast<kvxhost::WireStatus>(i)),
                 L(r.rejected_by_reason[i]));
  }
}

// The bus's own figures: what was published and what came back.
void PrintBus(const HostReport& r, FILE* out) {
  const kvxhost::NatsPipeCounters& n = r.nats_counters;
  std::fprintf(out,
               "NATS to %s: %lld frames published, %lld not (too large, "
               "refused by libnats, after stop), %lld answers delivered\n",
               r.endpoint.c_str(), L(n.published),
               L(n.too_large + n.publish_failures + n.refused),
               L(n.delivered));
  std::fprintf(out,
               "  %lld messages on the inbox: %lld forged (without this "
               "connection's reply token), %lld matching no call, %lld no "
               "responders to calls, %lld to registrations\n",
               L(n.received), L(n.forged), L(n.unmatched),
               L(n.no_responders), L(n.registration_no_responders));
  PrintRejected(r, out);
  std::fprintf(out, "\n  NATS: %s\n", NatsNotes(r).c_str());
}

void PrintPipe(const HostReport& r, FILE* out) {
  if (!r.transport) {
    const kvxhost::ServiceStageCounters& st = r.stage;
    std::fprintf(out,
                 "service stage: %lld answered (%lld late), %lld dropped, "
                 "%lld one-way consumed\n",
                 L(st.answered), L(st.late), L(st.dropped),
                 L(st.oneway_consumed));
    return;
  }
  const kvxhost::ZmqPipeCounters& tc = r.transport_counters;
  if (r.nats) {
    PrintBus(r, out);
    return;
  }
  std::fprintf(out,
               "transport to %s: %lld frames sent, %lld dropped (no "
               "service or queue full), %lld answers delivered\n",
               r.endpoint.c_str(), L(tc.socket.sent),
               L(tc.socket.would_block + tc.socket.queue_full + tc.refused),
               L(tc.delivered));
  std::fprintf(out,
               "  %lld connections, %lld lost; %lld answers since the "
               "last connection\n",
               L(tc.connects), L(tc.disconnects),
               L(tc.delivered_since_connect));
  PrintRejected(r, out);
  std::fprintf(out, ", %lld of several parts\n", L(tc.multipart));
}

void PrintBooks(const HostReport& r, FILE* out) {
  std::fprintf(out,
               "answers after their call's timeout, released by the agent: "
               "%lld\n",
               L(r.late_answers_released));
  std::fprintf(out,
               "answers matching no call sent (wrong packet id or call mode, "
               "a second answer, or an answer to a one-way send), released "
               "by the agent: %lld\n",
               L(r.unmatched_answers));
  if (r.transport) {
    std::fprintf(out, "one-way sends the transport could not %s: %lld\n",
                 r.nats ? "publish" : "deliver", L(r.oneway_undelivered));
  }
  std::fprintf(out,
               "messages: %lld created, %lld released, %lld alive, "
               "%lld released twice\n",
               L(r.messages_created), L(r.messages_released),
               L(r.messages_alive), L(r.double_releases));
  std::fprintf(out, "management functions (ProcessRequest answered %d):\n",
               r.function_list_answer);
  for (const auto& f : r.functions) {
    std::fprintf(out, "  %s  %s\n", f.first.c_str(), f.second.c_str());
  }
}

void PrintResult(const HostReport& r, FILE* out) {
  const Shares s = SharesOf(r);
  char shares[384];
  std::snprintf(shares, sizeof shares,
                "%lld of %lld calls answered (%.2f%%), %lld of %lld one-way "
                "sends %s (%.2f%%); threshold %g%%",
                L(s.answered), L(s.calls), r.answered_percent,
                L(s.delivered), L(s.oneway_sends), OnewayLeft(r),
                r.delivered_percent, r.min_answered_percent);
  const std::string notes = r.nats ? "; transport: " + NatsNotes(r) : "";
  if (r.passed()) {
    std::fprintf(out, "result: OK: %s%s\n", shares, notes.c_str());
    return;
  }
  for (const std::string& problem : r.problems) {
    std::fprintf(out, "result: FAILED: %s\n", problem.c_str());
  }
  for (const std::string* line : {&r.shortfall, &r.unmatched_failure}) {
    if (!line->empty()) std::fprintf(out, "result: FAILED: %s\n", line->c_str());
  }
  std::fprintf(out, "(%s%s)\n", shares, notes.c_str());
}

// --- The JSON object ---

Json ModesJson(const WorkloadResult& w) {
  Json modes = Json::object();
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    Json m = Json::object();
    if (row.expects_answer) {
      m["calls"] = s.calls;
      m["answered"] = s.answered;
      m["timed_out"] = s.timed_out;
    } else {
      m["sends"] = s.calls;
    }
    m["send_failed"] = s.send_failed;
    m["not_delivered"] = s.not_delivered;
    if (row.expects_answer) m["wrong"] = s.wrong;
    m["p50_us"] = Percentile(lat, 0.50);
    m["p90_us"] = Percentile(lat, 0.90);
    m["p99_us"] = Percentile(lat, 0.99);
    m["max_us"] = lat.empty() ? 0u : lat.back();
    m["longest_wait_us"] = s.longest_wait_us;
    modes[row.name] = m;
  }
  return modes;
}

Json TransportJson(const HostReport& r) {
  const kvxhost::ZmqPipeCounters& tc = r.transport_counters;
  Json reasons = Json::object();
  for (size_t i = 0; i < std::size(r.rejected_by_reason); ++i) {
    const auto status = static_cast<kvxhost::WireStatus>(i);
    if (kvxhost::IsRefusal(status)) {
      reasons[kvxhost::WireStatusName(status)] = r.rejected_by_reason[i];
    }
  }
  Json j = {
      {"endpoint", r.endpoint},
      {"registrations", tc.registrations},
      {"sync_requests", tc.sync_requests},
      {"async_requests", tc.async_requests},
      {"oneway_requests", tc.oneway_requests},
      {"other_requests", tc.other_requests},
      {"encode_failures", tc.encode_failures},
      {"refused", tc.refused},
      {"not_delivered", tc.not_delivered},
      {"fail_fast_answers", tc.fail_fast_answers},
      {"endpoints", tc.endpoints},
      {"connected", tc.connected},
      {"direct_sync", tc.direct_sync},
      {"oneway_undelivered", tc.oneway_undelivered},
      {"sent", tc.socket.sent},
      {"would_block", tc.socket.would_block},
      {"queue_full", tc.socket.queue_full},
      {"after_stop", tc.socket.after_stop},
      {"waited", tc.socket.waited},
      {"held_back", tc.socket.held_back},
      {"frames_received", tc.socket.received},
      {"multipart", tc.multipart},
      {"rejected", r.frames_rejected},
      {"rejected_by_reason", reasons},
      {"no_message", r.answers_without_message},
      {"delivered", tc.delivered},
      {"undeliverable", tc.undeliverable},
      {"connects", tc.connects},
      {"disconnects", tc.disconnects},
      {"delivered_since_connect", tc.delivered_since_connect},
  };
  if (!r.nats) {
    j["kind"] = "zmq";
    return j;
  }
  const kvxhost::NatsPipeCounters& n = r.nats_counters;
  j["kind"] = "nats";
  j["servers"] = r.endpoint;
  j["inbox"] = r.nats_inbox;
  j["max_payload"] = n.max_payload;
  j["components"] = n.components;
  j["published"] = n.published;
  j["bytes_published"] = n.bytes_published;
  j["too_large"] = n.too_large;
  j["publish_failures"] = n.publish_failures;
  j["queue_full"] = n.queue_full;
  j["stale_in_queue"] = n.stale_in_queue;
  j["not_connected"] = n.not_connected;
  j["slow_writes"] = n.slow_writes;
  j["no_responders"] = n.no_responders;
  j["registration_no_responders"] = n.registration_no_responders;
  j["forged"] = n.forged;
  j["unmatched"] = n.unmatched;
  j["reconnects"] = n.reconnects;
  j["registrations_resent"] = n.registrations_resent;
  j["slow_consumer_dropped"] = n.slow_consumer_dropped;
  j["slow_consumer_events"] = n.slow_consumer_events;
  j["permission_errors"] = n.permission_errors;
  j["other_errors"] = n.other_errors;
  return j;
}

Json StageJson(const kvxhost::ServiceStageCounters& st) {
  return {
      {"registrations", st.registrations},
      {"sync_requests", st.sync_requests},
      {"async_requests", st.async_requests},
      {"oneway_consumed", st.oneway_consumed},
      {"other_released", st.other_released},
      {"answered", st.answered},
      {"late", st.late},
      {"dropped", st.dropped},
      {"discarded", st.discarded},
      {"answer_failures", st.answer_failures},
      {"route_mismatches", st.route_mismatches},
      {"expired_on_arrival", st.expired_on_arrival},
      {"expired_in_queue", st.expired_in_queue},
  };
}

}  // namespace

void Judge(HostReport* r) {
  const WorkloadResult& w = r->workload;
  // Every answer passed the ledger on its way to the component; those that
  // matched a request sent and were not taken came after their timeout.
  // The host-made not-delivered answers (fail_fast) pass it too, and their
  // callers take them: they are not late.
  const int64_t taken = w.sync.answered + w.async.answered + w.sync.wrong +
                        w.async.wrong + w.sync.not_delivered +
                        w.async.not_delivered;
  r->late_answers_released = r->ledger.matched - taken;
  r->unmatched_answers = r->ledger.unmatched;
  r->unmatched_oneway = r->ledger.unmatched_oneway;
  r->oneway_undelivered =
      r->transport ? r->transport_counters.oneway_undelivered.load() : 0;
  const char* pipe = r->transport ? "the transport" : "the stage";
  CheckExactness(r, pipe);
  CheckFlows(r, pipe);
  CheckPipe(r);
  JudgeShares(r);
  JudgeUnmatched(r);
}

void PrintTable(const HostReport& r, FILE* out) {
  std::fprintf(out, "\nplug-in %s version %d built %s\n", r.plugin_id.c_str(),
               r.version, r.build_time.c_str());
  std::fprintf(out, "instance \"%s\", server key \"%s\"\n",
               r.instance_name.c_str(), r.server_key.c_str());
  PrintModes(r.workload, out);
  PrintPipe(r, out);
  PrintBooks(r, out);
  PrintResult(r, out);
}

void PrintJson(const HostReport& r, FILE* out) {
  const WorkloadResult& w = r.workload;
  const Shares shares = SharesOf(r);
  Json j;
  j["library"] = r.library;
  j["plugin_id"] = r.plugin_id;
  j["version"] = r.version;
  j["build_time"] = r.build_time;
  j["dependencies"] = r.dependencies;
  j["instance_name"] = r.instance_name;
  j["server_key"] = r.server_key;
  j["modes"] = ModesJson(w);
  j["calls"] = shares.calls;
  j["oneway_sends"] = shares.oneway_sends;
  j["answered"] = shares.answered;
  j["timed_out"] = w.sync.timed_out + w.async.timed_out;
  j["wrong_answers"] = w.sync.wrong + w.async.wrong;
  j["late_answers_released"] = r.late_answers_released;
  j["unmatched_answers"] = r.unmatched_answers;
  j["unmatched_oneway_answers"] = r.unmatched_oneway;
  j["oneway_undelivered"] = r.oneway_undelivered;
  j["answered_percent"] = r.answered_percent;
  j["delivered_percent"] = r.delivered_percent;
  j["min_answered_percent"] = r.min_answered_percent;
  j["allow_unmatched_answers"] = r.allow_unmatched_answers;
  j["ledger"] = {{"calls_sent", r.ledger.requests},
                 {"answers", r.ledger.answers},
                 {"matched", r.ledger.matched},
                 {"unmatched", r.ledger.unmatched},
                 {"others", r.ledger.others}};
  j["elapsed_s"] = w.elapsed_s;
  j["requests_per_s"] = RequestsPerSecond(w);
  if (r.transport) {
    j["pipe"] = "transport";
    j["transport"] = TransportJson(r);
  } else {
    j["pipe"] = "in-process";
    j["stage"] = StageJson(r.stage);
  }
  j["messages_created"] = r.messages_created;
  j["messages_released"] = r.messages_released;
  j["messages_alive"] = r.messages_alive;
  j["double_releases"] = r.double_releases;
  j["function_list_answer"] = r.function_list_answer;
  Json functions = Json::array();
  for (const auto& f : r.functions) {
    functions.push_back({{"function_id", f.first}, {"function_name", f.second}});
  }
  j["functions"] = functions;
  j["problems"] = r.problems;
  j["below_threshold"] = r.below_threshold;
  j["shortfall"] = r.shortfall;
  j["unmatched_failure"] = r.unmatched_failure;
  j["ok"] = r.passed();
  // Texts from the plug-in or the file may hold any bytes: replace what is
  // not UTF-8 rather than fail.
  const std::string text =
      j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace kvxtool
