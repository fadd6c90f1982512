// What a host's transport reads of a request it carries, whatever carries
// the frames: a registration (no call mode) or a call, its mode and packet
// id, read once before the message is released.
#ifndef KVX_REFHOST_TRANSPORT_REQUEST_KIND_H_
#define KVX_REFHOST_TRANSPORT_REQUEST_KIND_H_

#include <cstdint>

#include "objects/message.h"

namespace kvxhost {

struct RequestKind {
  bool registration = false;  // no call mode: the component's registration
  int32_t mode = 0;           // the call mode; 0 for a registration
  int32_t packet_id = 0;
};
RequestKind ClassifyRequest(const HostMessage& message);

// Whether a call of `mode` expects an answer (synchronous, asynchronous).
bool ExpectsAnswer(int32_t mode);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_REQUEST_KIND_H_
