// ZeroMQ's own checks of the programs' settings, run before anything is
// opened so that a wrong file or place is a usage error: CURVE's two key
// files both or neither and each of its kind; without CURVE an ipc socket
// only in a place no one else may change (unless allow_shared_ipc), since
// nothing else proves who is at it; and on the service, without CURVE,
// only a private endpoint (inproc, or ipc in such a place), or loopback
// with --insecure.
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

// The host's: its CURVE files (secret_key_file, service_key_file) and,
// without CURVE, every ipc endpoint's place. False with one line.
bool CheckZmqHostPolicy(const ZmqPipeOptions& options, bool allow_shared_ipc,
                        std::string* error);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_POLICY_H_
