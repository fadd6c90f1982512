// The host's verdict apart from its printing: each report, judged, gives
// its exit code (0, 1 for a fault of exactness, 5 for a shortfall or
// unmatched answers that are not allowed) and names its fault in one line.
// Every case starts from a clean run of 10 synchronous calls and 10 one-way
// sends and changes what its name says.
#include "programs/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "programs/exit_codes.h"

namespace {

using kvxtool::HostReport;

// Runs a table of host reports through Judge and checks the exit code, the first line given and
// passed() for each. Every row gets a fresh report from CleanRun, and its change function then
// edits that report in place. Judge writes its findings back into the same report, so ExitCodeOf,
// Lines and passed() are read only after it has run. A new row needs a base that matches the
// counters it edits, because the in-process and transport bases fill different ones.
HostReport CleanRun(bool transport) {
  HostReport r;
  r.workload.sync.calls = 10;
  r.workload.sync.answered = 10;
  r.workload.oneway.calls = 10;
  r.ledger.requests = 10;
  r.ledger.answers = 10;
  // The 10 answers the callers took are covered by these 10. The row that lowers only this to 9
  // leaves 10 taken against 9 delivered, which is a fault.
  r.ledger.matched = 10;
  r.messages_created = 40;
  r.messages_released = 40;
  r.function_list_answer = 0;
  r.functions = {{"0", "function list"}};
  r.transport = transport;
  // Only one side's counters are filled and the other keeps its defaults, so a row that edits
  // books needs transport true and one that edits stage needs it false.
  if (transport) {
    r.books.registrations = 1;
    r.books.sync_requests = 10;
    r.books.oneway_requests = 10;
  } else {
    r.stage.registrations = 1;
    r.stage.sync_requests = 10;
    r.stage.oneway_consumed = 10;
  }
  return r;
}

// The lines the verdict gave, in the order the table prints them.
std::vector<std::string> Lines(const HostReport& r) {
  // Problems go first because the test compares only the front line: a report with both a problem
  // and unmatched answers must show the problem there.
  std::vector<std::string> lines = r.problems;
  for (const std::string* line : {&r.shortfall, &r.unmatched_failure}) {
    if (!line->empty()) lines.push_back(*line);
  }
  return lines;
}

struct Case {
  const char* name;
  bool transport;
  std::function<void(HostReport*)> change;
  int exit_code;
  // The one line the verdict must give (its start, for long ones); empty:
  // none at all.
  std::string line;
};

TEST(Verdict, EachReportGivesItsExitCodeAndLine) {
  const Case cases[] = {
      {"clean, in-process", false, [](HostReport*) {}, kvxtool::kExitOk, ""},
      {"clean, over a transport", true, [](HostReport*) {}, kvxtool::kExitOk,
       ""},
      {"messages alive", false, [](HostReport* r) { r->messages_alive = 2; },
       kvxtool::kExitFailed, "2 messages still alive at the end"},
      {"a double release", true,
       [](HostReport* r) { r->double_releases = 1; }, kvxtool::kExitFailed,
       "1 message released twice"},
      {"a caller given another's answer", false,
       [](HostReport* r) {
         // The wrong answer is taken out of the answered count, so 9 + 1 still accounts for all 10
         // calls.
         r->workload.sync.answered = 9;
         r->workload.sync.wrong = 1;
       },
       kvxtool::kExitFailed, "1 caller got an answer that was not theirs"},
      {"callers took more than was delivered", true,
       [](HostReport* r) { r->ledger.matched = 9; }, kvxtool::kExitFailed,
       "callers took more answers than the transport delivered for their "
       "requests"},
      {"no function list", false,
       [](HostReport* r) { r->functions.clear(); }, kvxtool::kExitFailed,
       "the management function list could not be read"},
      {"no registration over a transport", true,
       [](HostReport* r) { r->books.registrations = 0; },
       kvxtool::kExitFailed, "the transport got 0 registrations, expected 1"},
      {"requests the stage never saw", false,
       [](HostReport* r) { r->stage.sync_requests = 8; },
       kvxtool::kExitFailed,
       "callers sent 10 synchronous requests, the stage got 8"},
      {"requests that could not be encoded", true,
       [](HostReport* r) { r->books.encode_failures = 2; },
       kvxtool::kExitFailed, "2 requests could not be encoded"},
      {"requests left unanswered at stop", false,
       [](HostReport* r) { r->stage.discarded = 3; }, kvxtool::kExitFailed,
       "3 requests left unanswered at stop"},
      {"calls below the threshold", false,
       [](HostReport* r) {
         // 5 answered and 5 timed out still make 10 calls, and matched drops too, so the ledger
         // agrees with the callers and only the 50% share is at fault.
         r->workload.sync.answered = 5;
         r->workload.sync.timed_out = 5;
         r->ledger.matched = 5;
       },
       kvxtool::kExitShortfall,
       "5 of 10 calls answered (50.00%), below the threshold of 90% "
       "(min_answered_percent)"},
      {"one-way sends the transport could not deliver", true,
       [](HostReport* r) { r->books.oneway_undelivered = 5; },
       kvxtool::kExitShortfall,
       "5 of 10 one-way sends delivered (50.00%), below the threshold of 90% "
       "(min_answered_percent)"},
      {"a lower threshold the shares meet", true,
       [](HostReport* r) {
         // The same 5 of 10 as in the row before, now against a threshold of 50: a share equal to
         // the threshold passes.
         r->books.oneway_undelivered = 5;
         r->min_answered_percent = 50;
       },
       kvxtool::kExitOk, ""},
      {"answers to one-way sends", false,
       [](HostReport* r) {
         // Both counts are 3, so every unmatched answer is one-way and the line says so. The next
         // row leaves the one-way count at 0 and gets the packet id explanation.
         r->ledger.unmatched = 3;
         r->ledger.unmatched_oneway = 3;
       },
       kvxtool::kExitShortfall,
       "3 answers matched no call sent (all carry the one-way call mode 4"},
      {"answers that copy no packet id", true,
       [](HostReport* r) { r->ledger.unmatched = 1; },
       kvxtool::kExitShortfall,
       "1 answer matched no call sent (the service does not copy the "
       "request's packet id"},
      {"unmatched answers allowed", false,
       [](HostReport* r) {
         r->ledger.unmatched = 3;
         r->allow_unmatched_answers = true;
       },
       kvxtool::kExitOk, ""},
      {"a fault of exactness outranks a shortfall", false,
       [](HostReport* r) {
         // The unmatched answer alone would give the shortfall code; with a message alive as well,
         // the failure code must win.
         r->messages_alive = 1;
         r->ledger.unmatched = 1;
       },
       kvxtool::kExitFailed, "1 message still alive at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostReport r = CleanRun(c.transport);
    c.change(&r);
    // Must come before the checks below, since CleanRun and the row's change set only counts and
    // options, no verdict lines.
    kvxtool::Judge(&r);
    EXPECT_EQ(kvxtool::ExitCodeOf(r), c.exit_code);
    const std::vector<std::string> lines = Lines(r);
    // An empty expected line demands that no line was given, not that any line will do. The
    // continue keeps such rows away from the front() calls below.
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_TRUE(r.passed());
      continue;
    }
    // Fatal, because front() on an empty vector is undefined; a failure here ends the test and the
    // remaining rows do not run.
    ASSERT_FALSE(lines.empty());
    // Compares only as many characters as the row holds, so a row may stop mid-sentence, as the
    // one ending in "call mode 4" does.
    EXPECT_EQ(lines.front().compare(0, c.line.size(), c.line), 0)
        << lines.front();
    EXPECT_FALSE(r.passed());
  }
}

}  // namespace
