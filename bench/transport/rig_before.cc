// The transport as it was before the caller-socket rework (a frozen copy in
// bench/transport_before/, in namespace kvxhost_before): one endpoint, no
// security.
#include "bench/transport/rig.h"
#include "transport/service_server.h"
#include "transport/transport_pipe.h"

#define KVX_RIG_MAKER MakeRigBefore
#define KVX_RIG_UNSUPPORTED(config) ((config).services != 1 || (config).curve)
#define KVX_RIG_WAIT_CONNECTED(t) (t)->WaitConnected(5000)

namespace {
template <typename Keys>
void RigServerSetup(kvxhost::ServiceServerOptions* server,
                    const kvxbench::RigConfig&, const Keys&) {
  server->report = nullptr;
}
template <typename Keys>
void RigHostSetup(kvxhost::TransportOptions*, const kvxbench::RigConfig&,
                  const Keys&) {}
}  // namespace

#include "bench/transport/rig_impl.inc"
