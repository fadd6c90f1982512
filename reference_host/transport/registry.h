// The transports the programs can choose, by kind ("zmq", "nats"): each
// kind's factory of its host side. The programs name a kind and hand its
// options (the kind's own options struct, which derives from
// TransportOptions); they include no header of a transport's folder. A new
// transport is its folder plus one row in registry.cc.
#ifndef KVX_REFHOST_TRANSPORT_REGISTRY_H_
#define KVX_REFHOST_TRANSPORT_REGISTRY_H_

#include <cstdio>
#include <memory>
#include <string>

#include "objects/message.h"
#include "transport/transport.h"

namespace kvxhost {

// A new host side of `kind`, not opened yet; null for a kind no transport
// registered. `options` must be that kind's options (ZmqPipeOptions for
// "zmq", NatsOptions for "nats") and have passed its checks. `report` gets
// the connection lines; may be null. Ownership: the caller's; the factory
// and the options are read only during the call.
std::unique_ptr<HostTransport> MakeHostTransport(
    const std::string& kind, HostMsgFactory* factory,
    const TransportOptions& options, FILE* report);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_REGISTRY_H_
