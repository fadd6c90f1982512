// Built in the list-walk copy of the plug-in, where the plug-in's namespace
// is renamed, so `commagent` below names that copy.
#include "listwalk.h"
#include "plugin/comm_agent_impl.h"

namespace kvxbench {

IMessageService* MakeListWalkComponent() {
  return commagent::CCommAgentImpl::Create();
}

int32_t ListWalkAsyncSlots(IMessageService* component) {
  return static_cast<commagent::CCommAgentImpl*>(component)
      ->asyncTable->Count();
}

}  // namespace kvxbench
