// The ZeroMQ service's own checks of its settings, which the service
// program runs through before it listens: an ipc socket only in a place no
// one else may change (unless allow_shared_ipc), CURVE's two key files both
// or neither and each of its kind, and without CURVE only a private
// endpoint (inproc, or ipc in such a place), or loopback with --insecure.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_POLICY_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_POLICY_H_

#include <string>

#include "transport/zmq/zmq_pipe.h"
#include "transport/zmq/zmq_service.h"

namespace kvxhost {

// Reachable only by the service's own user: inproc, or an ipc socket in a
// place no one else may change. Such a user may ptrace the service anyway.
bool IsPrivateEndpoint(const std::string& endpoint);

// Reads the CURVE keys named in `keys` (secret_key_file, admit_keys) into
// *server, and checks its endpoint against the policy above; `insecure`
// lets a local endpoint go without CURVE. False with one line in *error.
bool CheckZmqServicePolicy(const ZmqPipeOptions& keys, bool insecure,
                           ZmqServiceOptions* server, std::string* error);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_POLICY_H_
