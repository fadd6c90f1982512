// The current transport behind the benchmark's rig, with the service's
// budgets on (its defaults) and CURVE when asked for.
#include "bench/transport/rig.h"
#include "transport/service_server.h"
#include "transport/transport_pipe.h"

#define KVX_RIG_MAKER MakeRigAfter
#define KVX_RIG_UNSUPPORTED(config) ((void)(config), false)
#define KVX_RIG_WAIT_CONNECTED(t) (t)->WaitConnected(5000, /*all=*/true)

namespace {
template <typename Keys>
void RigServerSetup(kvxhost::ServiceServerOptions* server,
                    const kvxbench::RigConfig& config, const Keys& keys) {
  if (!config.curve) return;
  server->socket.curve.public_key = keys.service_public;
  server->socket.curve.secret_key = keys.service_secret;
  server->admitted = {keys.host_public};
}
template <typename Keys>
void RigHostSetup(kvxhost::TransportOptions* transport,
                  const kvxbench::RigConfig& config, const Keys& keys) {
  if (!config.curve) return;
  transport->socket.curve.public_key = keys.host_public;
  transport->socket.curve.secret_key = keys.host_secret;
  transport->socket.curve.server_key = keys.service_public;
}
}  // namespace

#include "bench/transport/rig_impl.inc"
