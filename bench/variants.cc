// The plug-in variants the cases run over.
#include "bench_support.h"
#include "plugin/comm_agent_impl.h"

namespace kvxbench {
namespace {

// The core's factory function, as the library's GetCommAgentInstance calls
// it (the exports are the shared library's own).
IMessageService* MakeComponent() { return commagent::CCommAgentImpl::Create(); }

int32_t AsyncSlots(IMessageService* component) {
  return static_cast<commagent::CCommAgentImpl*>(component)
      ->asyncTable->Count();
}

}  // namespace

const std::vector<PluginVariant>& PluginVariants() {
  static const std::vector<PluginVariant> variants = {
      {"plugin", &MakeComponent, &AsyncSlots},
  };
  return variants;
}

}  // namespace kvxbench
