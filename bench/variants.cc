// The plug-in variants the cases run over.
#include "bench_support.h"
#include "commagent/plugin_info.h"
#include "plugin/comm_agent_impl.h"

namespace kvxbench {
namespace {

int32_t AsyncSlots(IMessageService* component) {
  return static_cast<commagent::CCommAgentImpl*>(component)
      ->asyncTable->Count();
}

}  // namespace

const std::vector<PluginVariant>& PluginVariants() {
  static const std::vector<PluginVariant> variants = {
      {"plugin", &GetCommAgentInstance, &AsyncSlots},
  };
  return variants;
}

}  // namespace kvxbench
