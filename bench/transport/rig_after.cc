// The current transport behind the benchmark's rig.
#define KVX_RIG_MAKER MakeRigAfter
#define KVX_RIG_UNSUPPORTED(config) ((void)(config), false)
#define KVX_RIG_WAIT_CONNECTED(t) (t)->WaitConnected(5000, /*all=*/true)
#define KVX_RIG_SERVER_SECURITY(server, config) ((void)(server), (void)(config))
#define KVX_RIG_HOST_SECURITY(transport, config) ((void)(transport), (void)(config))
#include "bench/transport/rig_impl.inc"
