// The NATS transport's settings: its rows of <transport kind="nats"> and
// its checks (CheckNatsOptions, and the refusal of a bus without
// authentication), as the registry hands them to the programs.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_SETTINGS_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_SETTINGS_H_

#include <memory>

#include "transport/kind_settings.h"

namespace kvxhost {

// The host's (`host`) or the service's settings of NATS.
std::unique_ptr<KindSettings> MakeNatsSettings(bool host);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_SETTINGS_H_
