#include "programs/summary.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <string>

namespace kvxtool {

namespace {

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

int64_t TotalCalls(const WorkloadResult& w) {
  return w.sync.calls + w.async.calls + w.oneway.calls;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The counts the shares are taken of. A call whose send failed is a call
// not answered; a one-way send is delivered unless its send failed or the
// transport could not deliver it (`oneway_undelivered` must be filled).
struct Shares {
  int64_t expecting;  // calls that expect an answer
  int64_t answered;
  int64_t delivered;  // one-way sends
};

Shares SharesOf(const HostReport& r) {
  const WorkloadResult& w = r.workload;
  return {w.sync.calls + w.async.calls, w.sync.answered + w.async.answered,
          w.oneway.calls - w.oneway.send_failed - r.oneway_undelivered};
}

// 100 when there is nothing to count: no call of a kind is no shortfall.
double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) /
                         static_cast<double>(whole)
                   : 100.0;
}

}  // namespace

void Judge(HostReport* r) {
  const WorkloadResult& w = r->workload;
  const kvxhost::ServiceStageCounters& st = r->stage;
  const kvxhost::TransportCounters& tc = r->transport_counters;
  auto& p = r->problems;
  const int64_t wrong = w.sync.wrong + w.async.wrong;
  const int64_t taken =
      w.sync.answered + w.async.answered + w.sync.wrong + w.async.wrong;
  const int64_t timed_out = w.sync.timed_out + w.async.timed_out;
  // Every answer passed the ledger on its way to the component; those that
  // matched a request sent and were not taken came after their timeout.
  r->late_answers_released = r->ledger.matched - taken;
  r->unmatched_answers = r->ledger.unmatched;
  r->oneway_undelivered = r->transport ? tc.oneway_undelivered : 0;
  const char* pipe = r->transport ? "the transport" : "the stage";

  if (r->messages_alive != 0) {
    p.push_back(Plural(r->messages_alive, "message", "messages") +
                " still alive at the end");
  }
  if (r->double_releases != 0) {
    p.push_back(Plural(r->double_releases, "message", "messages") +
                " released twice");
  }
  if (wrong != 0) {
    p.push_back(Plural(wrong, "caller", "callers") +
                " got an answer that was not theirs");
  }
  if (r->late_answers_released < 0) {
    p.push_back(std::string("callers took more answers than ") + pipe +
                " delivered for their requests");
  }
  const int64_t registrations =
      r->transport ? tc.registrations : st.registrations.load();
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
       r->transport ? tc.sync_requests : st.sync_requests.load()},
      {"asynchronous", w.async.calls - w.async.send_failed,
       r->transport ? tc.async_requests : st.async_requests.load()},
      {"one-way", w.oneway.calls - w.oneway.send_failed,
       r->transport ? tc.oneway_requests : st.oneway_consumed.load()},
  };
  for (const auto& f : flows) {
    if (f.sent != f.seen) {
      p.push_back(std::string("callers sent ") + std::to_string(f.sent) +
                  " " + f.kind + " requests, " + pipe + " got " +
                  std::to_string(f.seen));
    }
  }
  if (r->transport) {
    // What the service did is its own business (it may have stopped); the
    // host answers for its end: every message handed in was encoded.
    if (tc.encode_failures != 0) {
      p.push_back(Plural(tc.encode_failures, "request", "requests") +
                  " could not be encoded");
    }
  } else {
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
  if (r->function_list_answer != 0 || r->functions.empty()) {
    p.push_back("the management function list could not be read");
  }

  const Shares shares = SharesOf(*r);
  r->answered_percent = Percent(shares.answered, shares.expecting);
  r->delivered_percent = Percent(shares.delivered, w.oneway.calls);
  const double min = r->min_answered_percent;
  char line[256];
  if (r->answered_percent < min) {
    std::snprintf(line, sizeof line,
                  "%lld of %lld calls answered (%.2f%%), below the "
                  "threshold of %g%% (min_answered_percent)",
                  static_cast<long long>(shares.answered),
                  static_cast<long long>(shares.expecting),
                  r->answered_percent, min);
    r->shortfall = line;
  } else if (r->delivered_percent < min) {
    std::snprintf(line, sizeof line,
                  "%lld of %lld one-way sends delivered (%.2f%%), below the "
                  "threshold of %g%% (min_answered_percent)",
                  static_cast<long long>(shares.delivered),
                  static_cast<long long>(w.oneway.calls),
                  r->delivered_percent, min);
    r->shortfall = line;
  }
  r->below_threshold = !r->shortfall.empty();
}

namespace {

// The bus's counts by reason, for the table and the result line.
std::string NatsNotes(const HostReport& r) {
  const kvxhost::NatsPipeCounters& n = r.nats_counters;
  char line[512];
  std::snprintf(line, sizeof line,
                "no_responders=%lld disconnects=%lld reconnects=%lld "
                "slow_consumer_dropped=%lld rejected=%lld unmatched=%lld "
                "too_large=%lld publish_failures=%lld permission_errors=%lld",
                static_cast<long long>(n.no_responders),
                static_cast<long long>(n.disconnects),
                static_cast<long long>(n.reconnects),
                static_cast<long long>(n.slow_consumer_dropped),
                static_cast<long long>(r.frames_rejected),
                static_cast<long long>(n.unmatched),
                static_cast<long long>(n.too_large),
                static_cast<long long>(n.publish_failures),
                static_cast<long long>(n.permission_errors));
  return line;
}

}  // namespace

void PrintTable(const HostReport& r, FILE* out) {
  const WorkloadResult& w = r.workload;
  std::fprintf(out, "\nplug-in %s version %d built %s\n", r.plugin_id.c_str(),
               r.version, r.build_time.c_str());
  std::fprintf(out, "instance \"%s\", server key \"%s\"\n",
               r.instance_name.c_str(), r.server_key.c_str());
  std::fprintf(out, "\n%-8s %9s %9s %9s %9s %6s %9s %9s %9s %9s\n", "mode",
               "calls", "answered", "timed out", "send fail", "wrong",
               "p50 us", "p90 us", "p99 us", "max us");
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    char answered[24], timed_out[24], wrong[24];
    if (row.expects_answer) {
      std::snprintf(answered, sizeof answered, "%lld",
                    static_cast<long long>(s.answered));
      std::snprintf(timed_out, sizeof timed_out, "%lld",
                    static_cast<long long>(s.timed_out));
      std::snprintf(wrong, sizeof wrong, "%lld",
                    static_cast<long long>(s.wrong));
    } else {
      std::snprintf(answered, sizeof answered, "-");
      std::snprintf(timed_out, sizeof timed_out, "-");
      std::snprintf(wrong, sizeof wrong, "-");
    }
    std::fprintf(out, "%-8s %9lld %9s %9s %9lld %6s %9u %9u %9u %9u\n",
                 row.name, static_cast<long long>(s.calls), answered,
                 timed_out, static_cast<long long>(s.send_failed), wrong,
                 Percentile(lat, 0.50), Percentile(lat, 0.90),
                 Percentile(lat, 0.99), lat.empty() ? 0u : lat.back());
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
  const int64_t total = TotalCalls(w);
  std::fprintf(out, "\n%lld calls in %.3f s: %.0f calls/s\n",
               static_cast<long long>(total), w.elapsed_s,
               w.elapsed_s > 0 ? static_cast<double>(total) / w.elapsed_s : 0);

  if (r.transport) {
    const kvxhost::TransportCounters& tc = r.transport_counters;
    std::fprintf(out,
                 "transport to %s: %lld frames sent, %lld dropped (no "
                 "service or queue full), %lld answers delivered\n",
                 r.endpoint.c_str(), static_cast<long long>(tc.socket.sent),
                 static_cast<long long>(tc.socket.would_block +
                                        tc.socket.queue_full + tc.refused),
                 static_cast<long long>(tc.delivered));
    std::fprintf(out,
                 "  %lld connections, %lld lost; %lld answers since the "
                 "last connection\n",
                 static_cast<long long>(tc.connects),
                 static_cast<long long>(tc.disconnects),
                 static_cast<long long>(tc.delivered_since_connect));
    std::fprintf(out, "  bad answer frames: %lld refused by the decoder",
                 static_cast<long long>(r.frames_rejected));
    for (size_t i = 0; i < std::size(r.rejected_by_reason); ++i) {
      if (r.rejected_by_reason[i] == 0) continue;
      std::fprintf(out, " %s=%lld",
                   kvxhost::WireStatusName(static_cast<kvxhost::WireStatus>(i)),
                   static_cast<long long>(r.rejected_by_reason[i]));
    }
    std::fprintf(out, ", %lld of several parts\n",
                 static_cast<long long>(tc.multipart));
    if (r.nats) {
      std::fprintf(out, "  NATS: %s\n", NatsNotes(r).c_str());
    }
  } else {
    const kvxhost::ServiceStageCounters& st = r.stage;
    std::fprintf(out,
                 "service stage: %lld answered (%lld late), %lld dropped, "
                 "%lld one-way consumed\n",
                 static_cast<long long>(st.answered),
                 static_cast<long long>(st.late),
                 static_cast<long long>(st.dropped),
                 static_cast<long long>(st.oneway_consumed));
  }
  std::fprintf(out,
               "answers after their call's timeout, released by the agent: "
               "%lld\n",
               static_cast<long long>(r.late_answers_released));
  std::fprintf(out,
               "answers matching no call sent (wrong packet id or call mode, "
               "or a second answer), released by the agent: %lld\n",
               static_cast<long long>(r.unmatched_answers));
  if (r.transport) {
    std::fprintf(out, "one-way sends the transport could not deliver: %lld\n",
                 static_cast<long long>(r.oneway_undelivered));
  }
  std::fprintf(out,
               "messages: %lld created, %lld released, %lld alive, "
               "%lld released twice\n",
               static_cast<long long>(r.messages_created),
               static_cast<long long>(r.messages_released),
               static_cast<long long>(r.messages_alive),
               static_cast<long long>(r.double_releases));
  std::fprintf(out, "management functions (ProcessRequest answered %d):\n",
               r.function_list_answer);
  for (const auto& f : r.functions) {
    std::fprintf(out, "  %s  %s\n", f.first.c_str(), f.second.c_str());
  }
  const Shares counts = SharesOf(r);
  char shares[256];
  std::snprintf(shares, sizeof shares,
                "%lld of %lld calls answered (%.2f%%), %lld of %lld one-way "
                "sends delivered (%.2f%%); threshold %g%%",
                static_cast<long long>(counts.answered),
                static_cast<long long>(counts.expecting), r.answered_percent,
                static_cast<long long>(counts.delivered),
                static_cast<long long>(w.oneway.calls), r.delivered_percent,
                r.min_answered_percent);
  const std::string notes = r.nats ? "; transport: " + NatsNotes(r) : "";
  if (r.problems.empty() && r.shortfall.empty()) {
    std::fprintf(out, "result: OK: %s%s\n", shares, notes.c_str());
  } else {
    for (const std::string& problem : r.problems) {
      std::fprintf(out, "result: FAILED: %s\n", problem.c_str());
    }
    if (!r.shortfall.empty()) {
      std::fprintf(out, "result: FAILED: %s\n", r.shortfall.c_str());
    }
    std::fprintf(out, "(%s%s)\n", shares, notes.c_str());
  }
}

void PrintJson(const HostReport& r, FILE* out) {
  using Json = nlohmann::ordered_json;
  const WorkloadResult& w = r.workload;
  Json j;
  j["library"] = r.library;
  j["plugin_id"] = r.plugin_id;
  j["version"] = r.version;
  j["build_time"] = r.build_time;
  j["dependencies"] = r.dependencies;
  j["instance_name"] = r.instance_name;
  j["server_key"] = r.server_key;
  Json modes = Json::object();
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    modes[row.name] = {
        {"calls", s.calls},
        {"answered", s.answered},
        {"timed_out", s.timed_out},
        {"send_failed", s.send_failed},
        {"not_delivered", s.not_delivered},
        {"wrong", s.wrong},
        {"p50_us", Percentile(lat, 0.50)},
        {"p90_us", Percentile(lat, 0.90)},
        {"p99_us", Percentile(lat, 0.99)},
        {"max_us", lat.empty() ? 0u : lat.back()},
    };
  }
  j["modes"] = modes;
  const int64_t total = TotalCalls(w);
  j["calls"] = total;
  j["answered"] = w.sync.answered + w.async.answered;
  j["timed_out"] = w.sync.timed_out + w.async.timed_out;
  j["wrong_answers"] = w.sync.wrong + w.async.wrong;
  j["late_answers_released"] = r.late_answers_released;
  j["unmatched_answers"] = r.unmatched_answers;
  j["oneway_undelivered"] = r.oneway_undelivered;
  j["answered_percent"] = r.answered_percent;
  j["delivered_percent"] = r.delivered_percent;
  j["min_answered_percent"] = r.min_answered_percent;
  j["ledger"] = {{"requests", r.ledger.requests},
                 {"answers", r.ledger.answers},
                 {"matched", r.ledger.matched},
                 {"unmatched", r.ledger.unmatched},
                 {"others", r.ledger.others}};
  j["elapsed_s"] = w.elapsed_s;
  j["calls_per_s"] =
      w.elapsed_s > 0 ? static_cast<double>(total) / w.elapsed_s : 0.0;
  if (r.transport) {
    const kvxhost::TransportCounters& tc = r.transport_counters;
    j["pipe"] = "transport";
    Json reasons = Json::object();
    for (size_t i = 0; i < std::size(r.rejected_by_reason); ++i) {
      const auto status = static_cast<kvxhost::WireStatus>(i);
      if (kvxhost::IsRefusal(status)) {
        reasons[kvxhost::WireStatusName(status)] = r.rejected_by_reason[i];
      }
    }
    j["transport"] = {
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
    if (r.nats) {
      const kvxhost::NatsPipeCounters& n = r.nats_counters;
      Json& t = j["transport"];
      t["kind"] = "nats";
      t["servers"] = r.endpoint;
      t["inbox"] = r.nats_inbox;
      t["max_payload"] = n.max_payload;
      t["components"] = n.components;
      t["published"] = n.published;
      t["bytes_published"] = n.bytes_published;
      t["too_large"] = n.too_large;
      t["publish_failures"] = n.publish_failures;
      t["no_responders"] = n.no_responders;
      t["unmatched"] = n.unmatched;
      t["reconnects"] = n.reconnects;
      t["registrations_resent"] = n.registrations_resent;
      t["slow_consumer_dropped"] = n.slow_consumer_dropped;
      t["slow_consumer_events"] = n.slow_consumer_events;
      t["permission_errors"] = n.permission_errors;
      t["other_errors"] = n.other_errors;
    } else {
      j["transport"]["kind"] = "zmq";
    }
  } else {
    const kvxhost::ServiceStageCounters& st = r.stage;
    j["pipe"] = "in-process";
    j["stage"] = {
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
    };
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
  j["ok"] = r.problems.empty() && !r.below_threshold;
  // Texts from the plug-in or the file may hold any bytes: replace what is
  // not UTF-8 rather than fail.
  const std::string text =
      j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace kvxtool
