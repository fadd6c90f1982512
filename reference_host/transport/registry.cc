#include "transport/registry.h"

#include "transport/nats/nats_pipe.h"
#include "transport/zmq/zmq_pipe.h"

namespace kvxhost {

namespace {

template <typename Pipe, typename Options>
std::unique_ptr<HostTransport> MakeHost(HostMsgFactory* factory,
                                        const TransportOptions& options,
                                        FILE* report) {
  return std::make_unique<Pipe>(
      factory, static_cast<const Options&>(options), report);
}

struct HostKind {
  const char* kind;
  std::unique_ptr<HostTransport> (*make)(HostMsgFactory*,
                                         const TransportOptions&, FILE*);
};

// One row per transport.
constexpr HostKind kHostKinds[] = {
    {"zmq", &MakeHost<ZmqPipe, ZmqPipeOptions>},
    {"nats", &MakeHost<NatsPipe, NatsOptions>},
};

}  // namespace

std::unique_ptr<HostTransport> MakeHostTransport(
    const std::string& kind, HostMsgFactory* factory,
    const TransportOptions& options, FILE* report) {
  for (const HostKind& row : kHostKinds) {
    if (kind == row.kind) return row.make(factory, options, report);
  }
  return nullptr;
}

}  // namespace kvxhost
