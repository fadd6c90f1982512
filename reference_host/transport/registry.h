// The transports the programs can choose, by kind ("zmq", "nats"): what
// each kind is called, its settings (kind_settings.h: its rows and its
// checks) and the factories of its host side and of its service side. The
// programs name a kind only as the text their settings give, and reach its
// options through its KindSettings; they include no header of a
// transport's folder. A new transport is its folder plus one row in
// registry.cc.
#ifndef KVX_REFHOST_TRANSPORT_REGISTRY_H_
#define KVX_REFHOST_TRANSPORT_REGISTRY_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "objects/message.h"
#include "transport/kind_settings.h"
#include "transport/transport.h"

namespace kvxhost {

// The kinds registered, in registration order; the first is the default.
const std::vector<KindInfo>& TransportKindList();

// A new KindSettings of `kind` for the host (`host`) or the service; null
// for a kind no transport registered.
std::unique_ptr<KindSettings> MakeKindSettings(const std::string& kind,
                                               bool host);

// A new host side of `kind`, not opened yet; null for a kind no transport
// registered. `options` must be that kind's options (its KindSettings'
// host_options(), after its Check). `report` gets
// the connection lines; may be null. Ownership: the caller's; the factory
// and the options are read only during the call.
std::unique_ptr<HostTransport> MakeHostTransport(
    const std::string& kind, HostMsgFactory* factory,
    const TransportOptions& options, FILE* report);

// A new service side of `kind`, not opened yet; null for a kind no
// transport registered. `options` must be that kind's service options
// (its KindSettings' ServiceOptionsWith, after its Check). Ownership as MakeHostTransport's; `factory` must
// outlive the service.
std::unique_ptr<ServiceTransport> MakeServiceTransport(
    const std::string& kind, HostMsgFactory* factory,
    const ServiceOptions& options);

// The service's key tools, its subcommands: `keygen BASE` makes ZeroMQ's
// CURVE key pair (curve_keys.h), `nkeygen FILE` a NATS NKey user seed and
// answers its public key (nats_options.h). Each answers as the kind's own.
bool WriteCurveKeyPair(const std::string& base,
                       std::vector<std::string>* written, std::string* error);
std::string WriteNKeyUserSeed(const std::string& path, std::string* error);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_REGISTRY_H_
