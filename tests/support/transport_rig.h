// The agent joined to the host's transport, with the service side in the
// same process on its own sockets and threads: what the transport tests and
// the transport benchmark drive. Every service answers at once (no delay,
// no jitter) with its default budget.
#ifndef KVX_TESTS_SUPPORT_TRANSPORT_RIG_H_
#define KVX_TESTS_SUPPORT_TRANSPORT_RIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "commagent/interfaces.h"

namespace kvxtest {

struct RigConfig {
  bool ipc = false;       // ipc in /tmp instead of loopback TCP
  int services = 1;       // service endpoints, each its own server
  int stage_workers = 1;  // the services' stage workers
  bool curve = false;     // encrypted and authenticated connections
  int links_per_service = 1;  // the host's connections to each service
  // The connections' high-water marks on both sides (0: the defaults);
  // small ones make any window overflow what a connection holds.
  int send_hwm = 0;
  int receive_hwm = 0;
  int send_timeout_ms = 0;  // the host's; 0: the default
  // Asynchronous and one-way requests on the callers' own sockets (1) or
  // through the links' socket threads (0); -1: the pipe's default.
  int own_socket_calls = -1;
  // The services' budget of messages in flight, per peer and in all (0:
  // the defaults). A request past it is refused, so a window of more
  // calls in flight than peer_messages can lose calls to a host that reads
  // slowly.
  int peer_messages = 0;
  int total_messages = 0;
};

class AgentRig {
 public:
  virtual ~AgentRig() = default;
  // Empty when the rig is ready.
  virtual const std::string& error() const = 0;
  virtual ICommAgent* agent() = 0;
  // A request carrying `payload` as one text, from the host's factory.
  // Ownership: the caller's (it hands it to the agent).
  virtual ESBMessage* NewRequest(const std::string& payload) = 0;
  // Bytes of the frame a request with `payload` becomes on the wire.
  virtual int64_t FrameBytes(const std::string& payload) = 0;
  // Messages created and not released, on the host and the services.
  virtual int64_t Alive() const = 0;
  // Requests the host's transport could not send (not_delivered), and
  // frames its sockets took only after waiting in a backlog.
  virtual int64_t NotDelivered() const = 0;
  virtual int64_t Waited() const = 0;
};

// Never null; a rig that could not be set up says why in error().
std::unique_ptr<AgentRig> MakeAgentRig(const RigConfig& config);

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_TRANSPORT_RIG_H_
