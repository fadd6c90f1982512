// The plug-in built with the list-walk table (see
// listwalk/messaging/pending_call_table.h), reached like the real one.
#ifndef KVX_BENCH_LISTWALK_LISTWALK_H_
#define KVX_BENCH_LISTWALK_LISTWALK_H_

#include <cstdint>

#include "commagent/interfaces.h"

namespace kvxbench {

// A new component of the list-walk build; ended with its Release.
IMessageService* MakeListWalkComponent();
// The number of slots in its asynchronous table.
int32_t ListWalkAsyncSlots(IMessageService* component);

}  // namespace kvxbench

#endif  // KVX_BENCH_LISTWALK_LISTWALK_H_
