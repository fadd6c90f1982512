// The answer the host's transport makes for a request it could not send (no
// service connected, a full queue): it carries the request's packet id and
// call mode, packet type 1, this field set to 1 and no payload. It is made
// in the host and never crosses the wire; a caller that gets it knows at
// once that its request went nowhere.
#ifndef KVX_REFHOST_TRANSPORT_NOT_DELIVERED_H_
#define KVX_REFHOST_TRANSPORT_NOT_DELIVERED_H_

#include <cstdint>

#include "objects/message.h"

namespace kvxhost {

constexpr int32_t kTagTransport = 90;
constexpr int32_t kIdxNotDelivered = 0;

// Whether `answer` is one the transport made for a request it did not send.
inline bool IsNotDelivered(const HostMessage& answer) {
  return answer.IntAt(kTagTransport, kIdxNotDelivered) == 1;
}

// A new answer from `factory` carrying `packet_id`, `mode` and the
// not-delivered mark, or null when the call expects no answer (one-way,
// no packet id) or the factory gives no message.
// Ownership: the caller owns the answer and hands it to the component.
HostMessage* MakeNotDeliveredAnswer(HostMsgFactory* factory, int32_t packet_id,
                                    int32_t mode);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NOT_DELIVERED_H_
