#include "programs/summary.h"

#include <iterator>
#include <string>

namespace kvxtool {

namespace {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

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
  r->late_answers_released =
      (r->transport ? tc.delivered : st.answered) - taken;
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
                " delivered");
  }
  const int64_t registrations =
      r->transport ? tc.registrations : st.registrations;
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
       r->transport ? tc.sync_requests : st.sync_requests},
      {"asynchronous", w.async.calls - w.async.send_failed,
       r->transport ? tc.async_requests : st.async_requests},
      {"one-way", w.oneway.calls - w.oneway.send_failed,
       r->transport ? tc.oneway_requests : st.oneway_consumed},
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
}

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
  std::fprintf(out, "(one-way latency is the time of the send itself)\n");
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
  std::fprintf(out, "late answers released by the agent: %lld\n",
               static_cast<long long>(r.late_answers_released));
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
  if (r.problems.empty()) {
    std::fprintf(out, "result: OK\n");
  } else {
    for (const std::string& problem : r.problems) {
      std::fprintf(out, "result: FAILED: %s\n", problem.c_str());
    }
  }
}

void PrintJson(const HostReport& r, FILE* out) {
  const WorkloadResult& w = r.workload;
  const kvxhost::ServiceStageCounters& st = r.stage;
  std::string j = "{";
  auto num = [&j](const char* key, int64_t value) {
    j += Quote(key) + ":" + std::to_string(value) + ",";
  };
  auto text = [&j](const char* key, const std::string& value) {
    j += Quote(key) + ":" + Quote(value) + ",";
  };
  text("library", r.library);
  text("plugin_id", r.plugin_id);
  num("version", r.version);
  text("build_time", r.build_time);
  j += "\"dependencies\":[";
  for (size_t i = 0; i < r.dependencies.size(); ++i) {
    j += (i ? "," : "") + Quote(r.dependencies[i]);
  }
  j += "],";
  text("instance_name", r.instance_name);
  text("server_key", r.server_key);
  j += "\"modes\":{";
  bool first = true;
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    j += std::string(first ? "" : ",") + Quote(row.name) + ":{";
    first = false;
    num("calls", s.calls);
    num("answered", s.answered);
    num("timed_out", s.timed_out);
    num("send_failed", s.send_failed);
    num("not_delivered", s.not_delivered);
    num("wrong", s.wrong);
    num("p50_us", Percentile(lat, 0.50));
    num("p90_us", Percentile(lat, 0.90));
    num("p99_us", Percentile(lat, 0.99));
    j += "\"max_us\":" + std::to_string(lat.empty() ? 0u : lat.back()) + "}";
  }
  j += "},";
  const int64_t total = TotalCalls(w);
  num("calls", total);
  num("answered", w.sync.answered + w.async.answered);
  num("timed_out", w.sync.timed_out + w.async.timed_out);
  num("wrong_answers", w.sync.wrong + w.async.wrong);
  num("late_answers_released", r.late_answers_released);
  j += "\"elapsed_s\":" + std::to_string(w.elapsed_s) + ",";
  j += "\"calls_per_s\":" +
       std::to_string(w.elapsed_s > 0 ? static_cast<double>(total) / w.elapsed_s
                                      : 0.0) +
       ",";
  if (r.transport) {
    const kvxhost::TransportCounters& tc = r.transport_counters;
    text("pipe", "transport");
    j += "\"transport\":{";
    text("endpoint", r.endpoint);
    num("registrations", tc.registrations);
    num("sync_requests", tc.sync_requests);
    num("async_requests", tc.async_requests);
    num("oneway_requests", tc.oneway_requests);
    num("other_requests", tc.other_requests);
    num("encode_failures", tc.encode_failures);
    num("refused", tc.refused);
    num("not_delivered", tc.not_delivered);
    num("endpoints", tc.endpoints);
    num("connected", tc.connected);
    num("direct_sync", tc.direct_sync);
    num("sent", tc.socket.sent);
    num("would_block", tc.socket.would_block);
    num("queue_full", tc.socket.queue_full);
    num("after_stop", tc.socket.after_stop);
    num("frames_received", tc.socket.received);
    num("multipart", tc.multipart);
    num("rejected", r.frames_rejected);
    j += "\"rejected_by_reason\":{";
    bool first_reason = true;
    for (size_t i = 0; i < std::size(r.rejected_by_reason); ++i) {
      const auto status = static_cast<kvxhost::WireStatus>(i);
      if (status == kvxhost::WireStatus::kOk ||
          status == kvxhost::WireStatus::kNoMessage) {
        continue;
      }
      j += std::string(first_reason ? "" : ",") +
           Quote(kvxhost::WireStatusName(status)) + ":" +
           std::to_string(r.rejected_by_reason[i]);
      first_reason = false;
    }
    j += "},";
    num("no_message", r.answers_without_message);
    num("delivered", tc.delivered);
    num("undeliverable", tc.undeliverable);
    num("connects", tc.connects);
    num("disconnects", tc.disconnects);
    j += "\"delivered_since_connect\":" +
         std::to_string(tc.delivered_since_connect) + "},";
  } else {
    text("pipe", "in-process");
    j += "\"stage\":{";
    num("registrations", st.registrations);
    num("sync_requests", st.sync_requests);
    num("async_requests", st.async_requests);
    num("oneway_consumed", st.oneway_consumed);
    num("other_released", st.other_released);
    num("answered", st.answered);
    num("late", st.late);
    num("dropped", st.dropped);
    num("discarded", st.discarded);
    num("answer_failures", st.answer_failures);
    j += "\"route_mismatches\":" + std::to_string(st.route_mismatches) +
         "},";
  }
  num("messages_created", r.messages_created);
  num("messages_released", r.messages_released);
  num("messages_alive", r.messages_alive);
  num("double_releases", r.double_releases);
  num("function_list_answer", r.function_list_answer);
  j += "\"functions\":[";
  for (size_t i = 0; i < r.functions.size(); ++i) {
    j += std::string(i ? "," : "") + "{\"function_id\":" +
         Quote(r.functions[i].first) +
         ",\"function_name\":" + Quote(r.functions[i].second) + "}";
  }
  j += "],";
  j += "\"problems\":[";
  for (size_t i = 0; i < r.problems.size(); ++i) {
    j += (i ? "," : "") + Quote(r.problems[i]);
  }
  j += "],";
  j += std::string("\"ok\":") + (r.problems.empty() ? "true" : "false") + "}";
  std::fprintf(out, "%s\n", j.c_str());
}

}  // namespace kvxtool
