#include "transport/registry.h"

#include "transport/nats/nats_pipe.h"
#include "transport/nats/nats_service.h"
#include "transport/zmq/zmq_pipe.h"
#include "transport/zmq/zmq_service.h"

namespace kvxhost {

namespace {

template <typename Pipe, typename Options>
std::unique_ptr<HostTransport> MakeHost(HostMsgFactory* factory,
                                        const TransportOptions& options,
                                        FILE* report) {
  return std::make_unique<Pipe>(
      factory, static_cast<const Options&>(options), report);
}

template <typename Service, typename Options>
std::unique_ptr<ServiceTransport> MakeService(HostMsgFactory* factory,
                                              const ServiceOptions& options) {
  return std::make_unique<Service>(factory,
                                   static_cast<const Options&>(options));
}

struct Kind {
  const char* kind;
  std::unique_ptr<HostTransport> (*make_host)(HostMsgFactory*,
                                              const TransportOptions&, FILE*);
  std::unique_ptr<ServiceTransport> (*make_service)(HostMsgFactory*,
                                                    const ServiceOptions&);
};

// One row per transport.
constexpr Kind kKinds[] = {
    {"zmq", &MakeHost<ZmqPipe, ZmqPipeOptions>,
     &MakeService<ZmqService, ZmqServiceOptions>},
    {"nats", &MakeHost<NatsPipe, NatsOptions>,
     &MakeService<NatsService, NatsServiceOptions>},
};

const Kind* Find(const std::string& kind) {
  for (const Kind& row : kKinds) {
    if (kind == row.kind) return &row;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<HostTransport> MakeHostTransport(
    const std::string& kind, HostMsgFactory* factory,
    const TransportOptions& options, FILE* report) {
  const Kind* row = Find(kind);
  return row != nullptr ? row->make_host(factory, options, report) : nullptr;
}

std::unique_ptr<ServiceTransport> MakeServiceTransport(
    const std::string& kind, HostMsgFactory* factory,
    const ServiceOptions& options) {
  const Kind* row = Find(kind);
  return row != nullptr ? row->make_service(factory, options) : nullptr;
}

}  // namespace kvxhost
