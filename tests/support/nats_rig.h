// The agent joined to the host's NATS transport, with its service
// instances in this process (each its own connection in one queue group),
// all on one nats-server (see nats_server.h): what nats-bench drives, as
// transport_rig.h is for the ZeroMQ transport.
#ifndef KVX_TESTS_SUPPORT_NATS_RIG_H_
#define KVX_TESTS_SUPPORT_NATS_RIG_H_

#include <memory>
#include <string>

#include "support/transport_rig.h"
#include "transport/nats/nats_options.h"

namespace kvxtest {

struct NatsRigConfig {
  std::string url;        // the server
  int services = 1;       // service instances in the queue group
  int stage_workers = 1;  // each instance's stage workers
  int delay_us = 0;       // each answer's delay (a service's own work)
  bool send_asap = true;  // publishes written at once (no flusher hop)
  int subscriptions = 1;  // each instance's request subscriptions
  int connections = kvxhost::NatsOptions{}.connections;  // the host's
  // Each instance's separate_answers (nats_options.h; the default reads
  // -1, and the rig's connections prove no identity: answers on
  // connections of their own).
  int separate_answers = kvxhost::NatsOptions{}.separate_answers;
  // > 0: the instances are working repliers instead of the transport's
  // service: each spends work_us of CPU on every request on its one
  // delivery thread (a service's own work, done one request at a time),
  // then answers it through the wire codec. An instance then serves at
  // most 1e6 / work_us requests a second, so that the instances, not the
  // host or the server, set the pace.
  int work_us = 0;
};

// Never null; a rig that could not be set up says why in error().
std::unique_ptr<AgentRig> MakeNatsAgentRig(const NatsRigConfig& config);

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_NATS_RIG_H_
