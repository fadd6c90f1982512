#include "transport/call_answers.h"

#include "commagent/message_fields.h"
#include "transport/not_delivered.h"

namespace kvxhost {

RequestKind ClassifyRequest(const HostMessage& message) {
  using namespace commagent;
  RequestKind kind;
  const HostItem* mode = message.FindItem(TAG_CALL_MODE);
  kind.registration = mode == nullptr || !mode->HasInt(IDX_CALL_MODE);
  if (!kind.registration) kind.mode = message.IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
  kind.packet_id = message.IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  return kind;
}

bool ExpectsAnswer(int32_t mode) {
  return mode == commagent::CALL_SYNC || mode == commagent::CALL_ASYNC;
}

HostMessage* MakeNotDeliveredAnswer(HostMsgFactory* factory, int32_t packet_id,
                                    int32_t mode) {
  using namespace commagent;
  if (packet_id < 1 || !ExpectsAnswer(mode)) return nullptr;
  HostMessage* answer = factory->NewMessage();
  if (answer == nullptr) return nullptr;
  answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER);
  answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  answer->SetIntAt(kTagTransport, kIdxNotDelivered, 1);
  return answer;
}

uint32_t ComponentTable::Index(IMessageService* component) {
  if (component == nullptr) return kNone;
  const uint32_t seen = count_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < seen; ++i) {
    if (slots_[i].load(std::memory_order_relaxed) == component) return i;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const uint32_t now = count_.load(std::memory_order_relaxed);
  for (uint32_t i = seen; i < now; ++i) {
    if (slots_[i].load(std::memory_order_relaxed) == component) return i;
  }
  if (now == kCapacity) return kNone;
  slots_[now].store(component, std::memory_order_relaxed);
  count_.store(now + 1, std::memory_order_release);
  return now;
}

IMessageService* ComponentTable::At(uint32_t index) const {
  if (index >= count_.load(std::memory_order_acquire)) return nullptr;
  return slots_[index].load(std::memory_order_relaxed);
}

}  // namespace kvxhost
