// What the reference host saw in one run: filled by the program, judged by
// the verdict (verdict.h), printed by the summary (summary.h).
#ifndef KVX_REFHOST_PROGRAMS_HOST_REPORT_H_
#define KVX_REFHOST_PROGRAMS_HOST_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "programs/answer_ledger.h"
#include "programs/workload.h"
#include "stage/service_stage.h"
#include "transport/transport.h"

namespace kvxtool {

struct HostReport {
  // The plug-in.
  std::string library;
  std::string plugin_id;
  int32_t version = 0;
  std::string build_time;
  std::vector<std::string> dependencies;
  std::string instance_name;
  std::string server_key;  // as the stage saw it in the registration

  WorkloadResult workload;
  // The next pipe: the in-process stage, or the transport to a service
  // process (then `stage` stays empty and the transport's books are kept).
  bool transport = false;
  kvxhost::ServiceStageCounters stage;
  kvxhost::HostBooks books;
  // A server refused a publish of the transport mid-run: the line (also
  // among the problems); the host then ends with exit 4.
  std::string transport_refusal;

  // The message factory's books, read after the component has ended.
  int64_t messages_created = 0;
  int64_t messages_released = 0;
  int64_t messages_alive = 0;
  int64_t double_releases = 0;
  // The answers that came back, as the ledger between the component and
  // its pipe saw them (requests passed on, answers matched or not).
  LedgerCounts ledger;
  // Answers to a request that was sent, which no caller took: they came
  // after their call's timeout, and the agent released them.
  int64_t late_answers_released = 0;
  // Answers that matched no request sent (another packet id or call mode,
  // or a second answer to one request); the agent released them too.
  int64_t unmatched_answers = 0;
  // Of them, those carrying the one-way call mode: answers to one-way sends.
  int64_t unmatched_oneway = 0;
  // One-way sends the agent took but the pipe could not deliver.
  int64_t oneway_undelivered = 0;

  // The verdict besides exactness: the least share of calls that must be
  // answered (one-way sends: delivered), percent, and the shares seen.
  double min_answered_percent = 90;
  double answered_percent = 100;  // of calls that expect an answer
  double delivered_percent = 100;  // of one-way sends
  bool below_threshold = false;
  // Unmatched answers fail the run (exit 5) unless they are allowed.
  bool allow_unmatched_answers = false;

  // Management function list: ProcessRequest's answer and its rows.
  int32_t function_list_answer = -1;
  std::vector<std::pair<std::string, std::string>> functions;

  // Why the run failed its exactness checks (no message lost or released
  // twice, no caller given another's answer, ...); empty when it passed.
  std::vector<std::string> problems;
  // Why the run fell short of its threshold; empty when it did not.
  std::string shortfall;
  // The count of unmatched answers and their likely cause, when they fail
  // the run; empty when there are none or they are allowed.
  std::string unmatched_failure;

  // Exact, above its threshold, and no unmatched answer that counts.
  bool passed() const {
    return problems.empty() && shortfall.empty() && unmatched_failure.empty();
  }
};

// The counts the shares are taken of. A call whose send failed is a call
// not answered; a one-way send is delivered unless its send failed or the
// transport could not deliver it (`oneway_undelivered` must be filled).
struct Shares {
  int64_t calls;  // calls, which expect an answer
  int64_t answered;
  int64_t oneway_sends;
  int64_t delivered;
};
Shares SharesOf(const HostReport& r);

// What a one-way send that left counts as ("delivered"; on a transport
// that cannot tell, what it can say instead).
const char* OnewayLeft(const HostReport& r);

// "1 message", "2 messages".
std::string Plural(int64_t n, const char* one, const char* many);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_HOST_REPORT_H_
