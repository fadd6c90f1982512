#include "plugin/comm_agent_impl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "manage/comm_agent_mgr.h"
#include "messaging/comm_agent.h"
#include "plugin/comm_agent_ioc.h"

namespace commagent {

CCommAgentImpl* CCommAgentImpl::Create() {
  CCommAgentImpl* component = new (std::nothrow) CCommAgentImpl();
  if (component == nullptr) return nullptr;
  if (!component->MakeParts()) {
    delete component;
    return nullptr;
  }
  return component;
}

CCommAgentImpl::CCommAgentImpl() : pipe_(this, &setup_) {}

bool CCommAgentImpl::MakeParts() {
  ioc_ = new (std::nothrow) CCommAgentIoC(this, &setup_);
  if (ioc_ == nullptr) return false;
  mgr_ = new (std::nothrow) CCommAgentMgr(this, &pipe_);
  // The manager registers its list function while it is made; a manager
  // without it could not answer the host's function list.
  if (mgr_ == nullptr || mgr_->FindFunction(0) == nullptr) return false;
  syncTable_ = new (std::nothrow) PendingCallTable(&packetIds_);
  if (syncTable_ == nullptr) return false;
  asyncTable_ = new (std::nothrow) PendingCallTable(&packetIds_);
  if (asyncTable_ == nullptr) return false;
  agent_ = new (std::nothrow)
      CCommAgent(syncTable_, asyncTable_, &pipe_, &setup_.logSvr);
  if (agent_ == nullptr) return false;
  pipe_.SetTables(syncTable_, asyncTable_);
  return true;
}

// Teardown. Requires: no caller inside ICommAgent and no host thread inside
// HandleMessage or a management operation. Destroying a table releases every
// answer still held in it. Dependency services and the next pipe are
// borrowed; configuration nodes stay retained (the host offers no release).
CCommAgentImpl::~CCommAgentImpl() {
  delete ioc_;
  delete mgr_;
  delete agent_;
  delete syncTable_;
  delete asyncTable_;
}

int32_t CCommAgentImpl::QueryInterface(const char* name, void** out) {
  if (name == nullptr || out == nullptr) return 0;
  if (std::strcmp(name, COMMAGENT_IID_MESSAGESERVICE) == 0 ||
      std::strcmp(name, COMMAGENT_ID) == 0) {
    *out = static_cast<IMessageService*>(this);
    return 1;
  }
  if (std::strcmp(name, COMMAGENT_IID_COMMAGENT) == 0) {
    *out = static_cast<ICommAgent*>(agent_);
    return 1;
  }
  if (std::strcmp(name, COMMAGENT_IID_IOC) == 0) {
    *out = static_cast<IIoC*>(ioc_);
    return 1;
  }
  if (std::strcmp(name, COMMAGENT_IID_MANAGER) == 0) {
    *out = static_cast<IManager*>(mgr_);
    return 1;
  }
  return 0;
}

int32_t CCommAgentImpl::AddRef() { return 1; }

int32_t CCommAgentImpl::Release() {
  delete this;
  return 1;
}

const char* CCommAgentImpl::GetName() { return setup_.name; }

void CCommAgentImpl::SetName(const char* text) {
  std::snprintf(setup_.name, sizeof(setup_.name), "%s", text != nullptr ? text : "");
}

int32_t CCommAgentImpl::GetServiceKind() { return COMMAGENT_SERVICE_KIND; }
int32_t CCommAgentImpl::Reserved1() { return 0; }
int32_t CCommAgentImpl::Reserved2() { return 0; }

// The pipe member (PipeEndpoint does the work).

int32_t CCommAgentImpl::HandleMessage(ESBMessage* message,
                                      IMessageService* /*sender*/) {
  return pipe_.Receive(message);
}

int32_t CCommAgentImpl::JoinPipe(IMessageService* pipe) {
  pipe_.Join(pipe);
  return 0;
}

int32_t CCommAgentImpl::SetNextPipe(IMessageService* pipe) {
  pipe_.Join(pipe);
  return 0;
}

int32_t CCommAgentImpl::LeavePipe() {
  pipe_.Join(nullptr);
  return 0;
}

int32_t CCommAgentImpl::OnInit(void* /*argument*/) {
  if (setup_.pluginConfig != nullptr) setup_.pluginConfig->GetChild("args");
  return 0;
}

}  // namespace commagent
