// What the reference host saw in one run, and its two renderings: a table
// for people and one JSON object for scripts.
#ifndef KVX_REFHOST_PROGRAMS_SUMMARY_H_
#define KVX_REFHOST_PROGRAMS_SUMMARY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "programs/answer_ledger.h"
#include "stage/service_stage.h"
#include "transport/nats/nats_pipe.h"
#include "transport/zmq/zmq_pipe.h"
#include "transport/wire_codec.h"
#include "programs/workload.h"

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
  std::string endpoint;
  kvxhost::ZmqPipeCounters transport_counters;
  // The transport is the NATS bus: transport_counters holds the rows both
  // transports have, nats_counters the bus's own; endpoint is the servers.
  bool nats = false;
  kvxhost::NatsPipeCounters nats_counters;
  std::string nats_inbox;
  // The server refused a publish of the bus mid-run: the line (also among
  // the problems); the host then ends with exit 4.
  std::string transport_refusal;
  // Answer frames refused by the decoder, by reason (kOk and kNoMessage
  // are not refusals and stay 0 here).
  int64_t frames_rejected = 0;
  int64_t rejected_by_reason[static_cast<size_t>(kvxhost::WireStatus::kCount)] =
      {};
  int64_t answers_without_message = 0;  // the factory gave none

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

// Fills the late and unmatched answers, the shares, problems, shortfall
// and unmatched_failure from the rest.
void Judge(HostReport* report);

void PrintTable(const HostReport& report, FILE* out);
void PrintJson(const HostReport& report, FILE* out);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_SUMMARY_H_
