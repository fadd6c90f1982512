#include "programs/answer_ledger.h"

#include "commagent/message_fields.h"
#include "objects/message.h"

namespace kvxtool {

uint64_t AnswerLedger::Key(int32_t mode, int32_t packet_id) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(mode)) << 32) |
         static_cast<uint32_t>(packet_id);
}

int32_t AnswerLedger::HandleMessage(ESBMessage* message,
                                    IMessageService* sender) {
  if (message == nullptr) return 0;
  using namespace commagent;
  // Read through the host's own view: GetItem would add an empty item to a
  // message that lacks the tag (the registration has no call mode), and the
  // ledger must pass every message on exactly as it came.
  const auto* m = static_cast<const kvxhost::HostMessage*>(message);
  if (sender != next_) {
    // A request, or the registration, on its way out. Recorded before it is
    // passed on: its answer may come back before the send returns.
    const int32_t mode = m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
    if (mode == CALL_SYNC || mode == CALL_ASYNC) {
      const uint64_t key = Key(mode, m->IntAt(TAG_PACKET_ID, IDX_PACKET_ID));
      Shard& shard = ShardOf(key);
      {
        kvxhost::MutexLock guard(&shard.mutex);
        shard.open.insert(key);
      }
      ++requests_;
    }
    // Ownership: the message is the next pipe's from here on.
    return next_->HandleMessage(message, this);
  }

  const int32_t type = m->IntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE);
  if (type == PACKET_ANSWER || type == PACKET_ANSWER_ALT) {
    ++answers_;
    const int32_t mode = m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
    const uint64_t key = Key(mode, m->IntAt(TAG_PACKET_ID, IDX_PACKET_ID));
    Shard& shard = ShardOf(key);
    bool found = false;
    {
      kvxhost::MutexLock guard(&shard.mutex);
      found = shard.open.erase(key) == 1;
    }
    ++(found ? matched_ : unmatched_);
    if (!found && mode == CALL_ONEWAY) {
      ++unmatched_oneway_;
    }
  } else {
    ++others_;
  }
  // Ownership: the message is the component's from here on.
  return component_->HandleMessage(message, this);
}

LedgerCounts AnswerLedger::counts() const {
  LedgerCounts c;
  c.requests = requests_;
  c.answers = answers_;
  c.matched = matched_;
  c.unmatched = unmatched_;
  c.unmatched_oneway = unmatched_oneway_;
  c.others = others_;
  return c;
}

}  // namespace kvxtool
