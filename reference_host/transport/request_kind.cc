/*
 * Reads a request's call mode and packet id through the message's lookups, without changing it.
 */
#include "transport/request_kind.h"

#include "commagent/message_fields.h"

namespace kvxhost {

RequestKind ClassifyRequest(const HostMessage& message) {
  using namespace commagent;
  RequestKind kind;
  const HostItem* mode = message.FindItem(TAG_CALL_MODE);
  // A mode item lacking its integer counts as a registration too, and mode stays 0.
  kind.registration = mode == nullptr || !mode->HasInt(IDX_CALL_MODE);
  if (!kind.registration) kind.mode = message.IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
  kind.packet_id = message.IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  return kind;
}

bool ExpectsAnswer(int32_t mode) {
  return mode == commagent::CALL_SYNC || mode == commagent::CALL_ASYNC;
}

}  // namespace kvxhost
