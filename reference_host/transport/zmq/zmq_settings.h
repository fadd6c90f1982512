// The ZeroMQ transport's settings: its rows of <transport> (the plain
// ones: zmq is the default kind) and its checks, CURVE and the ipc policy
// (zmq_policy.h), as the registry hands them to the programs.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SETTINGS_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SETTINGS_H_

#include <memory>

#include "transport/kind_settings.h"

namespace kvxhost {

// The host's (`host`) or the service's settings of ZeroMQ.
std::unique_ptr<KindSettings> MakeZmqSettings(bool host);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SETTINGS_H_
