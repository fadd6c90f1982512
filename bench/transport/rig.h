// The agent joined to the host's transport, with the service side in the
// same process on its own sockets and threads, as the transport benchmark
// drives it.
#ifndef KVX_BENCH_TRANSPORT_RIG_H_
#define KVX_BENCH_TRANSPORT_RIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "commagent/interfaces.h"

namespace kvxbench {

struct RigConfig {
  bool ipc = false;       // ipc in /tmp instead of loopback TCP
  int services = 1;       // service endpoints, each its own server
  int stage_workers = 1;  // the services' stage workers
  bool curve = false;     // encrypted and authenticated connections
  int links_per_service = 1;  // the host's connections to each service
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
};

// Never null; a rig that could not be set up says why in error().
std::unique_ptr<AgentRig> MakeAgentRig(const RigConfig& config);

}  // namespace kvxbench

#endif  // KVX_BENCH_TRANSPORT_RIG_H_
