// The four functions the host looks up by name. Nothing else leaves the
// library: everything is hidden but these, and a version script keeps the
// dynamic symbol table to exactly them.
#include <new>

#include "commagent/plugin_info.h"
#include "commagent_build_time.h"
#include "plugin/comm_agent_impl.h"

#define KVX_EXPORT __attribute__((visibility("default")))

namespace {

// Built into the library: "Mmm dd yyyy hh:mm:ss" in UTC, day padded with a
// blank. The build writes it from SOURCE_DATE_EPOCH, else from the commit
// the sources are on (cmake/BuildTime.cmake), so that two builds of one
// commit are byte-identical.
const char kBuildTime[] = KVX_BUILD_TIME;
static_assert(sizeof(kBuildTime) == 21, "build time text is 20 characters");

// Identifiers back to back, each ending in a zero byte, then an empty entry.
const char kDependList[] =
    COMMAGENT_SVR_CORE "\0" COMMAGENT_SVR_MSGFACTORY "\0" COMMAGENT_SVR_LOG
                       "\0" COMMAGENT_SVR_PACK "\0";

}  // namespace

extern "C" {

KVX_EXPORT int32_t GetCommAgentInfo(int32_t index, PluginInfo* info) {
  if (index != 0) return 0;
  if (info == nullptr) return 1;
  info->pluginId = COMMAGENT_ID;
  info->version = COMMAGENT_PLUGIN_VERSION;
  info->init = &CommAgentInit;
  info->getInstance = &GetCommAgentInstance;
  info->getDependSvr = &GetCommAgentDependSvr;
  info->buildTime = kBuildTime;
  return 1;
}

KVX_EXPORT IMessageService* GetCommAgentInstance() {
  return commagent::CCommAgentImpl::Create();
}

KVX_EXPORT int32_t CommAgentInit(IMessageService* component, void* argument) {
  if (component == nullptr) return 0;
  // The host passes back what GetCommAgentInstance answered.
  return static_cast<commagent::CCommAgentImpl*>(component)->OnInit(argument);
}

KVX_EXPORT const char* GetCommAgentDependSvr(void* /*argument*/) {
  return kDependList;
}

}  // extern "C"
