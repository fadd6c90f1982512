/*
 * Builds in the host the answer to an unsent request, echoing its id and mode so that the caller
 * can match it.
 */
#include "transport/not_delivered.h"

#include "commagent/message_fields.h"
#include "transport/request_kind.h"

namespace kvxhost {

HostMessage* MakeNotDeliveredAnswer(HostMsgFactory* factory, int32_t packet_id,
                                    int32_t mode) {
  using namespace commagent;
  // Checked before NewMessage, so a call with packet id 0 takes no message that would need
  // freeing.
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
