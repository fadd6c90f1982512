/*
 * Maps the text of a transport kind to the code that builds it. One constant table holds a row per
 * kind; Find looks the row up, and the three Make functions call that row's function pointer or
 * pass Find's null on as a null result. The templates give every concrete pipe and service the
 * same base-class signature, so their instances fit in the table. The two key writers bypass the
 * table and forward directly.
 */
#include "transport/registry.h"

#include "transport/nats/nats_options.h"
#include "transport/nats/nats_pipe.h"
#include "transport/nats/nats_service.h"
#include "transport/nats/nats_settings.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/zmq_pipe.h"
#include "transport/zmq/zmq_service.h"
#include "transport/zmq/zmq_settings.h"

namespace kvxhost {

namespace {

template <typename Pipe, typename Options>
std::unique_ptr<HostTransport> MakeHost(HostMsgFactory* factory,
                                        const TransportOptions& options,
                                        FILE* report) {
  // The cast is unchecked: Options must be the real type of `options`, so the kind and the options
  // have to come from the same KindSettings.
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
  // Only literals and plain function pointers, so the table can be constexpr and needs no start-up
  // order.
  KindInfo info;
  std::unique_ptr<KindSettings> (*make_settings)(bool host);
  std::unique_ptr<HostTransport> (*make_host)(HostMsgFactory*,
                                              const TransportOptions&, FILE*);
  std::unique_ptr<ServiceTransport> (*make_service)(HostMsgFactory*,
                                                    const ServiceOptions&);
};

// One row per transport; the first is the default kind, whose rows are
// the plain <transport> ones.
constexpr Kind kKinds[] = {
    {{"zmq", "ZeroMQ", "by ZeroMQ", nullptr, kReadsAllowSharedIpc},
     &MakeZmqSettings,
     &MakeHost<ZmqPipe, ZmqPipeOptions>,
     &MakeService<ZmqService, ZmqServiceOptions>},
    {{"nats", "NATS", "on the NATS bus", "--nats", kReadsInsecure},
     &MakeNatsSettings,
     &MakeHost<NatsPipe, NatsOptions>,
     &MakeService<NatsService, NatsServiceOptions>},
};

// The match is exact and case-sensitive: "nats" finds the second row, "NATS" gives null. The row
// is static, so the pointer never dangles.
const Kind* Find(const std::string& kind) {
  for (const Kind& row : kKinds) {
    if (kind == row.info.kind) return &row;
  }
  return nullptr;
}

}  // namespace

const std::vector<KindInfo>& TransportKindList() {
  // Built once, on the first call, which C++ makes thread-safe; callers may keep the reference.
  static const std::vector<KindInfo> list = [] {
    std::vector<KindInfo> kinds;
    for (const Kind& row : kKinds) kinds.push_back(row.info);
    return kinds;
  }();
  return list;
}

std::unique_ptr<KindSettings> MakeKindSettings(const std::string& kind,
                                               bool host) {
  const Kind* row = Find(kind);
  return row != nullptr ? row->make_settings(host) : nullptr;
}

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

bool WriteCurveKeyPair(const std::string& base,
                       std::vector<std::string>* written, std::string* error) {
  return WriteKeyPair(base, written, error);
}

std::string WriteNKeyUserSeed(const std::string& path, std::string* error) {
  return WriteNKeySeed(path, error);
}

}  // namespace kvxhost
