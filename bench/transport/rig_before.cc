// The transport as it was before the caller-socket rework (a frozen copy in
// bench/transport_before/, in namespace kvxhost_before): one endpoint, no
// security options.
#define KVX_RIG_MAKER MakeRigBefore
#define KVX_RIG_UNSUPPORTED(config) ((config).services != 1 || (config).curve)
#define KVX_RIG_WAIT_CONNECTED(t) (t)->WaitConnected(5000)
#define KVX_RIG_SERVER_SECURITY(server, config) ((void)(server), (void)(config))
#define KVX_RIG_HOST_SECURITY(transport, config) ((void)(transport), (void)(config))
#include "bench/transport/rig_impl.inc"
