// A pass-through member between the component and its next pipe that keeps
// the books of answers: which requests went out expecting an answer, and
// whether each answer that comes back belongs to one of them.
//
// The agent releases every answer no caller takes, so from the outside a
// late answer and an answer that matches no call look the same. The ledger
// tells them apart: an answer whose call mode and packet id are those of a
// request it passed on (and not yet answered) is matched; any other answer
// (an id or call mode never sent, a second answer for the same request) is
// unmatched. The host then counts late answers as matched answers that no
// caller took.
//
// Ownership: the ledger never holds a message. A request is passed to the
// next pipe, an answer to the component, each at once and on the thread
// that handed it in.
#ifndef KVX_REFHOST_PROGRAMS_ANSWER_LEDGER_H_
#define KVX_REFHOST_PROGRAMS_ANSWER_LEDGER_H_

#include <cstdint>
#include <unordered_set>

#include "commagent/interfaces.h"
#include "objects/counter.h"
#include "objects/pipe_member.h"
#include "objects/thread_annotations.h"

namespace kvxtool {

struct LedgerCounts {
  int64_t requests = 0;   // passed on expecting an answer (sync, async)
  int64_t answers = 0;    // answers from the pipe (packet type 1 or 3)
  int64_t matched = 0;    // answers to a request passed on, first answer
  int64_t unmatched = 0;  // answers matching no request passed on
  int64_t unmatched_oneway = 0;  // of them, with the one-way call mode
  int64_t others = 0;     // other messages from the pipe, passed on as well
};

class AnswerLedger final : public kvxhost::PipeMember {
 public:
  // `component` gets the answers; `next` the requests. Both must outlive
  // the traffic through the ledger.
  AnswerLedger(IMessageService* component, IMessageService* next)
      : component_(component), next_(next) {}

  // From the component: a request (recorded, then passed to the next pipe
  // with the ledger as its sender). From the next pipe: an answer (checked,
  // then passed to the component). Returns the receiver's return value.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "answer ledger"; }

  LedgerCounts counts() const;

 private:
  static constexpr int kShards = 16;
  struct Shard {
    kvxhost::Mutex mutex;
    // (call mode << 32 | packet id) of requests passed on and not yet
    // answered.
    std::unordered_set<uint64_t> open KVXH_GUARDED_BY(mutex);
  };
  static uint64_t Key(int32_t mode, int32_t packet_id);
  Shard& ShardOf(uint64_t key) { return shards_[key % kShards]; }

  IMessageService* const component_;
  IMessageService* const next_;
  Shard shards_[kShards];
  kvxhost::Counter requests_, answers_, matched_, unmatched_,
      unmatched_oneway_, others_;
};

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_ANSWER_LEDGER_H_
