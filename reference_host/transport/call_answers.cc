/*
 * Reads the mode and packet id from a request, and builds from those two values the answer a
 * component gets for a call that was not sent.
 */
#include "transport/call_answers.h"

#include "commagent/message_fields.h"
#include "transport/not_delivered.h"

namespace kvxhost {

RequestKind ClassifyRequest(const HostMessage& message) {
  using namespace commagent;
  RequestKind kind;
  const HostItem* mode = message.FindItem(TAG_CALL_MODE);
  // A mode item without its integer counts as a registration too; mode then keeps its default 0.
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
  // Tested before NewMessage, so nothing is allocated for a call that expects no answer, such as
  // one with packet id 0.
  if (packet_id < 1 || !ExpectsAnswer(mode)) return nullptr;
  HostMessage* answer = factory->NewMessage();
  if (answer == nullptr) return nullptr;
  answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER);
  answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  answer->SetIntAt(kTagTransport, kIdxNotDelivered, 1);
  return answer;
}

}  // namespace kvxhost
