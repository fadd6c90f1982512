/*
 * Renders one judged run report to a stdio stream, as a table for people or as a single JSON line
 * for scripts. Both renderings take the three call modes from Rows and the overall figures from
 * SharesOf and RequestsPerSecond, so their numbers agree. Judge must have filled the report first,
 * because percentages, problems and failure lines are only read here. Latency samples must already
 * be sorted ascending, since percentiles and maxima are picked by position. The report's transport
 * member decides whether the transport's books or the stage's counters are shown.
 */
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
  // Doubles as the table's row label and as the JSON key under "modes".
  const char* name;
  // Points into the WorkloadResult given to Rows, so a row must not outlive that result.
  const ModeStats* stats;
  // Selects the columns and keys that make sense for the mode: a one-way send has no answer to
  // count, miss or find wrong.
  bool expects_answer;
};

std::vector<Row> Rows(const WorkloadResult& w) {
  return {{"sync", &w.sync, true},
          {"async", &w.async, true},
          {"oneway", &w.oneway, false}};
}

// Counts attempts, failed sends included, because the callers raise `calls` before they try to
// send.
int64_t TotalRequests(const WorkloadResult& w) {
  return w.sync.calls + w.async.calls + w.oneway.calls;
}

// Answers 0 when no time was measured, which avoids dividing by zero; 3000 requests in 1.5 s give
// 2000.
double RequestsPerSecond(const WorkloadResult& w) {
  return w.elapsed_s > 0
             ? static_cast<double>(TotalRequests(w)) / w.elapsed_s
             : 0.0;
}

// int64_t is long on some platforms and long long on others, while %lld takes exactly long long;
// counts printed that way pass through this cast.
long long L(int64_t n) { return static_cast<long long>(n); }

// --- The table ---

void PrintModes(const WorkloadResult& w, FILE* out) {
  // The column widths here and in the row format below must stay equal, or the headings no longer
  // stand over their figures.
  std::fprintf(out, "\n%-8s %9s %9s %9s %9s %9s %6s %9s %9s %9s %9s\n",
               "mode", "requests", "answered", "timed out", "send fail",
               "not deliv", "wrong", "p50 us", "p90 us", "p99 us", "max us");
  for (const Row& row : Rows(w)) {
    const ModeStats& s = *row.stats;
    const auto& lat = s.latency_us;
    // A dash rather than 0 keeps a count that cannot exist from being read as a measured zero;
    // this is why these columns are formatted as text.
    auto cell = [&](int64_t n) {
      return row.expects_answer ? std::to_string(n) : std::string("-");
    };
    // The strings made by `cell` live until the end of this statement, so their c_str() pointers
    // stay valid for the whole call.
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
  // With 40 synchronous calls, 50 asynchronous calls and 10 one-way sends in 0.5 s, this prints
  // 100 requests, 90 calls, 10 one-way sends and 200 requests/s.
  std::fprintf(out,
               "\n%lld requests (%lld calls, %lld one-way sends) in %.3f s: "
               "%.0f requests/s\n",
               L(TotalRequests(w)), L(w.sync.calls + w.async.calls),
               L(w.oneway.calls), w.elapsed_s, RequestsPerSecond(w));
}

void PrintPipe(const HostReport& r, FILE* out) {
  // Without a transport there are no wire books to show, so the stage's own counters stand in for
  // them and the function ends here.
  if (!r.transport) {
    const kvxhost::ServiceStageCounters& st = r.stage;
    std::fprintf(out,
                 "service stage: %lld answered (%lld late), %lld dropped, "
                 "%lld one-way consumed\n",
                 L(st.answered), L(st.late), L(st.dropped),
                 L(st.oneway_consumed));
    return;
  }
  // The transport's own lines: what it sent, what came back, by reason.
  for (const std::string& line : r.books.lines) {
    std::fprintf(out, "%s\n", line.c_str());
  }
}

void PrintBooks(const HostReport& r, FILE* out) {
  // Judge computes this as matched answers less those the callers took, so it can be negative; in
  // that case the run also carries a problem saying so.
  std::fprintf(out,
               "answers after their call's timeout, released by the agent: "
               "%lld\n",
               L(r.late_answers_released));
  std::fprintf(out,
               "answers matching no call sent (wrong packet id or call mode, "
               "a second answer, or an answer to a one-way send), released "
               "by the agent: %lld\n",
               L(r.unmatched_answers));
  // Judge sets this count to 0 when there is no transport, and the verb comes from the transport's
  // books, so the line would mean nothing for the stage.
  if (r.transport) {
    std::fprintf(out, "one-way sends the transport could not %s: %lld\n",
                 r.books.oneway_verb.c_str(), L(r.oneway_undelivered));
  }
  // Judge turns a nonzero count of messages alive or released twice into a problem, so these
  // figures explain such a failure further down.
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
  // snprintf never writes past this size: a longer text is cut at 383 characters and still
  // terminated.
  char shares[384];
  // Both percentages come from Judge, which gives 100 when there was nothing to count, so a run
  // without one-way sends shows 100.00% for them.
  std::snprintf(shares, sizeof shares,
                "%lld of %lld calls answered (%.2f%%), %lld of %lld one-way "
                "sends %s (%.2f%%); threshold %g%%",
                L(s.answered), L(s.calls), r.answered_percent,
                L(s.delivered), L(s.oneway_sends), OnewayLeft(r),
                r.delivered_percent, r.min_answered_percent);
  const std::string& notes = r.books.result_note;
  if (r.passed()) {
    std::fprintf(out, "result: OK: %s%s\n", shares, notes.c_str());
    return;
  }
  // Each problem gets its own line, so one failed run can name several causes.
  for (const std::string& problem : r.problems) {
    std::fprintf(out, "result: FAILED: %s\n", problem.c_str());
  }
  // An empty string means that judgement found no fault. Both may be set at once, since the share
  // threshold and the unmatched answers are judged independently.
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
    // Written for one-way sends as well, where the table shows a dash; callers raise it only when
    // settling a call that expects an answer, so here it stays 0.
    m["not_delivered"] = s.not_delivered;
    if (row.expects_answer) m["wrong"] = s.wrong;
    m["p50_us"] = Percentile(lat, 0.50);
    m["p90_us"] = Percentile(lat, 0.90);
    m["p99_us"] = Percentile(lat, 0.99);
    // The last sample is the largest because the vector is sorted; back() on an empty vector is
    // undefined, hence the 0.
    m["max_us"] = lat.empty() ? 0u : lat.back();
    // This wait also covers calls that timed out, which leave no latency sample, so it can be
    // larger than max_us.
    m["longest_wait_us"] = s.longest_wait_us;
    modes[row.name] = m;
  }
  return modes;
}

// The rows every transport has, then the transport's own, then its kind.
Json TransportJson(const HostReport& r) {
  const kvxhost::HostBooks& b = r.books;
  Json reasons = Json::object();
  // Walks the enum by value, which relies on its values running from 0 up to kCount. Each refusal
  // gets a key whatever its count, so scripts find the same keys in every run.
  for (size_t i = 0; i < static_cast<size_t>(kvxhost::WireStatus::kCount);
       ++i) {
    const auto status = static_cast<kvxhost::WireStatus>(i);
    if (kvxhost::IsRefusal(status)) {
      reasons[kvxhost::WireStatusName(status)] = b.wire.count(status);
    }
  }
  // nlohmann turns a braced list of name and value pairs into an object, not an array.
  Json j = {
      {"endpoint", b.endpoint},
      {"registrations", b.registrations},
      {"sync_requests", b.sync_requests},
      {"async_requests", b.async_requests},
      {"oneway_requests", b.oneway_requests},
      {"other_requests", b.other_requests},
      {"encode_failures", b.encode_failures},
      {"refused", b.refused},
      {"not_delivered", b.not_delivered},
      {"fail_fast_answers", b.fail_fast_answers},
      {"endpoints", b.endpoints},
      {"components", b.components},
      {"oneway_undelivered", b.oneway_undelivered},
      {"sent", b.sent},
      {"frames_received", b.frames_received},
      {"rejected", b.wire.rejected()},
      {"rejected_by_reason", reasons},
      {"no_message", b.wire.count(kvxhost::WireStatus::kNoMessage)},
      {"delivered", b.delivered},
      {"connects", b.connects},
      {"disconnects", b.disconnects},
      {"reconnects", b.reconnects},
  };
  // Rows are assigned by name, so one named like a key above replaces that key's value instead of
  // adding a second key.
  for (const kvxhost::BooksText& row : b.own_text) j[row.name] = row.value;
  for (const kvxhost::BooksRow& row : b.own) j[row.name] = row.value;
  // Set last, so it prevails over an own row that is also named "kind".
  j["kind"] = b.kind;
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
  // The ordered JSON type keeps insertion order, so the order of the assignments below is the
  // order of the keys in the output.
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
  // One-way sends are absent from this sum and the next, as they are never settled against an
  // answer.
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
  // "pipe" tells a script which object follows: either "transport" or "stage" is present, never
  // both.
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
  // Created as an array so that an empty list prints as [] and not as null.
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
  // Dumped without indentation, and with line breaks inside strings escaped, the object takes
  // exactly one line.
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace kvxtool
