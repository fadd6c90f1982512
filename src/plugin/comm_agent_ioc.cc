#include "plugin/comm_agent_ioc.h"

#include <cstring>
#include <initializer_list>


namespace commagent {

namespace {

// A null attribute reads as "(null)", as the host's own formatting shows it.
const char* OrNull(const char* value) {
  return value != nullptr ? value : "(null)";
}

// Writes an identity field from up to three parts: at most 36 characters and a
// zero byte; a longer result is cut without report.
void FormatIdentity(char (&field)[ComponentSetup::kIdentitySize],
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
    *out = component_;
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
    setup_->pluginConfig = node;
    return 1;
  }
  if (std::strcmp(key, "pub") != 0) return 1;

  node->AddRef();
  setup_->pubConfig = node;
  ConfigObject* app = node->GetChild("AppInfo");
  if (app == nullptr) {
    // Without the identity child nothing can be built: the texts stay empty
    // rather than keeping an older node's identity.
    setup_->svrKey[0] = '\0';
    setup_->svrName[0] = '\0';
    setup_->appKey[0] = '\0';
    return 1;
  }
  // Asked in this order: SvrName, SvrID, AppName, AppID. Each value is
  // copied before the next is asked for: a host may hand back every value
  // in one buffer that the next call overwrites.
  char svr_name[ComponentSetup::kIdentitySize];
  char svr_id[ComponentSetup::kIdentitySize];
  char app_name[ComponentSetup::kIdentitySize];
  char app_id[ComponentSetup::kIdentitySize];
  FormatIdentity(svr_name, OrNull(app->GetAttrValue("SvrName")));
  FormatIdentity(svr_id, OrNull(app->GetAttrValue("SvrID")));
  FormatIdentity(app_name, OrNull(app->GetAttrValue("AppName")));
  FormatIdentity(app_id, OrNull(app->GetAttrValue("AppID")));
  FormatIdentity(setup_->svrKey, svr_name, "#", svr_id);
  FormatIdentity(setup_->svrName, svr_name);
  FormatIdentity(setup_->appKey, app_name, "#", app_id);
  return 1;
}

int32_t CCommAgentIoC::SetDependSvr(const char* id, void* service) {
  if (id == nullptr) return 1;
  if (std::strcmp(id, COMMAGENT_SVR_CORE) == 0) {
    setup_->coreSvr = service;
  } else if (std::strcmp(id, COMMAGENT_SVR_MSGFACTORY) == 0) {
    setup_->msgFactory = static_cast<ESBMsgFactory*>(service);
  } else if (std::strcmp(id, COMMAGENT_SVR_PACK) == 0) {
    setup_->packSvr = service;
  } else if (std::strcmp(id, COMMAGENT_SVR_LOG) == 0) {
    setup_->logSvr = static_cast<LogService*>(service);
  }
  return 1;
}

}  // namespace commagent
