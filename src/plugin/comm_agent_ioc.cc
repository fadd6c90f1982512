#include "plugin/comm_agent_ioc.h"

#include <cstring>
#include <initializer_list>

#include "plugin/comm_agent_impl.h"

namespace commagent {

namespace {

// A null attribute reads as "(null)", as the host's own formatting shows it.
const char* OrNull(const char* value) {
  return value != nullptr ? value : "(null)";
}

// Writes an identity field from up to three parts: at most 36 characters and a
// zero byte; a longer result is cut without report.
void FormatIdentity(char (&field)[CCommAgentImpl::kIdentitySize],
                    const char* first, const char* second = "",
                    const char* third = "") {
  size_t used = 0;
  for (const char* part : {first, second, third}) {
    while (*part != '\0' && used + 1 < sizeof(field)) field[used++] = *part++;
  }
  field[used] = '\0';
}

}  // namespace

int32_t CCommAgentIoC::QueryInterface(const char* name, void** out) {
  if (out == nullptr) return 0;
  if (name != nullptr && std::strcmp(name, COMMAGENT_ID) == 0) {
    *out = static_cast<IMessageService*>(component);
    return 1;
  }
  if (name != nullptr && std::strcmp(name, COMMAGENT_IID_IOC) == 0) {
    *out = static_cast<IIoC*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32_t CCommAgentIoC::AddRef() { return 1; }
int32_t CCommAgentIoC::Release() { return 1; }

int32_t CCommAgentIoC::SetConfig(const char* key, ConfigObject* node) {
  if (node == nullptr || key == nullptr) return 1;
  if (std::strcmp(key, "plugin") == 0) {
    node->AddRef();
    component->pluginConfig = node;
    return 1;
  }
  if (std::strcmp(key, "pub") != 0) return 1;

  node->AddRef();
  component->pubConfig = node;
  ConfigObject* app = node->GetChild("AppInfo");
  if (app == nullptr) {
    // Without the identity child nothing can be built: the texts stay empty
    // rather than keeping an older node's identity.
    component->svrKey[0] = '\0';
    component->svrName[0] = '\0';
    component->appKey[0] = '\0';
    return 1;
  }
  // Asked in this order: SvrName, SvrID, AppName, AppID. Each value is
  // copied before the next is asked for: a host may hand back every value
  // in one buffer that the next call overwrites.
  char svr_name[CCommAgentImpl::kIdentitySize];
  char svr_id[CCommAgentImpl::kIdentitySize];
  char app_name[CCommAgentImpl::kIdentitySize];
  char app_id[CCommAgentImpl::kIdentitySize];
  FormatIdentity(svr_name, OrNull(app->GetAttrValue("SvrName")));
  FormatIdentity(svr_id, OrNull(app->GetAttrValue("SvrID")));
  FormatIdentity(app_name, OrNull(app->GetAttrValue("AppName")));
  FormatIdentity(app_id, OrNull(app->GetAttrValue("AppID")));
  // Cut to the field, as the warning this turns off would point out.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  FormatIdentity(component->svrKey, svr_name, "#", svr_id);
  FormatIdentity(component->svrName, svr_name);
  FormatIdentity(component->appKey, app_name, "#", app_id);
#pragma GCC diagnostic pop
  return 1;
}

int32_t CCommAgentIoC::SetDependSvr(const char* id, void* service) {
  if (id == nullptr) return 1;
  if (std::strcmp(id, COMMAGENT_SVR_CORE) == 0) {
    component->coreSvr = service;
  } else if (std::strcmp(id, COMMAGENT_SVR_MSGFACTORY) == 0) {
    component->msgFactory = static_cast<ESBMsgFactory*>(service);
  } else if (std::strcmp(id, COMMAGENT_SVR_PACK) == 0) {
    component->packSvr = service;
  } else if (std::strcmp(id, COMMAGENT_SVR_LOG) == 0) {
    component->logSvr = static_cast<LogService*>(service);
  }
  return 1;
}

}  // namespace commagent
