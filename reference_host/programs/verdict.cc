#include "programs/verdict.h"

#include <cstdio>
#include <string>

#include "programs/exit_codes.h"

namespace kvxtool {

namespace {

long long L(int64_t n) { return static_cast<long long>(n); }

// 100 when there is nothing to count: no call of a kind is no shortfall.
double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) /
                         static_cast<double>(whole)
                   : 100.0;
}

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
  const kvxhost::HostBooks& tc = r->books;
  auto& p = r->problems;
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
}

// The pipe's own books: the transport answers for its end only (what the
// service did is its own business; it may have stopped), the stage for
// every request.
void CheckPipe(HostReport* r) {
  const kvxhost::ServiceStageCounters& st = r->stage;
  const kvxhost::HostBooks& tc = r->books;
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
  // An answer a transport stopped (its subject names no call, or its frame
  // is not the call's its subject names) is counted there, never seen by
  // the agent.
  const int64_t at_transport = r->transport ? r->books.unmatched : 0;
  if (at_transport > 0 && !r->allow_unmatched_answers) {
    r->unmatched_failure =
        Plural(at_transport, "answer", "answers") + " " +
        r->books.unmatched_cause +
        "; allow them with --allow-unmatched-answers 1 or "
        "allow_unmatched_answers=\"1\" of <workload>";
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

}  // namespace

void Judge(HostReport* r) {
  const WorkloadResult& w = r->workload;
  // Every answer passed the ledger on its way to the component; those that
  // matched a request sent and were not taken came after their timeout.
  r->late_answers_released =
      r->ledger.matched - AnswersTaken(w.sync, w.async);
  r->unmatched_answers = r->ledger.unmatched;
  r->unmatched_oneway = r->ledger.unmatched_oneway;
  r->oneway_undelivered =
      r->transport ? r->books.oneway_undelivered : 0;
  const char* pipe = r->transport ? "the transport" : "the stage";
  CheckExactness(r, pipe);
  CheckFlows(r, pipe);
  CheckPipe(r);
  JudgeShares(r);
  JudgeUnmatched(r);
}

int ExitCodeOf(const HostReport& report) {
  if (!report.problems.empty()) return kExitFailed;
  return report.passed() ? kExitOk : kExitShortfall;
}

}  // namespace kvxtool
