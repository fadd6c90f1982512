#include "manage/comm_agent_mgr.h"

#include <cstring>
#include <new>

#include "messaging/pipe_endpoint.h"

namespace commagent {

namespace {

// Both columns of the function list are declared alike: type 'S', width
// 255, scale 4 (function_id too, though its values are added as integers).
constexpr char kListColumnType = 'S';
constexpr int32_t kListColumnWidth = 255;
constexpr int32_t kListColumnScale = 4;

// Function 0: two columns, "function_id" and "function_name", and one row
// per function in ascending unsigned order. The reply's answers are not
// examined.
int32_t GetFuncList(CCommAgentMgr* manager, RequestUnpacker* /*request*/,
                    ReplyPacker* reply) {
  reply->AddField("function_id", kListColumnType, kListColumnWidth,
                  kListColumnScale);
  reply->AddField("function_name", kListColumnType, kListColumnWidth,
                  kListColumnScale);
  for (const auto& entry : manager->functions()) {
    reply->AddInt(static_cast<int32_t>(entry.first));
    reply->AddStr(entry.second->name);
  }
  return 0;
}

}  // namespace

CCommAgentMgr::CCommAgentMgr(IMessageService* component,
                             PipeEndpoint* endpoint)
    : component_(component), endpoint_(endpoint) {
  RegisterFunction(0, &GetFuncList, "GetFuncList");
}

CCommAgentMgr::~CCommAgentMgr() {
  for (auto& entry : functions_) delete entry.second;
  functions_.clear();
}

int32_t CCommAgentMgr::QueryInterface(const char* name, void** out) {
  if (out == nullptr) return 0;
  if (name != nullptr && std::strcmp(name, COMMAGENT_ID) == 0) {
    *out = component_;
    return 1;
  }
  if (name != nullptr && std::strcmp(name, COMMAGENT_IID_MANAGER) == 0) {
    *out = static_cast<IManager*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32_t CCommAgentMgr::AddRef() { return 1; }
int32_t CCommAgentMgr::Release() { return 1; }

int32_t CCommAgentMgr::ProcessRequest(RequestUnpacker* request,
                                      ReplyPacker* reply) {
  // Every function writes its result into the reply: without one nothing
  // can run.
  if (request == nullptr || reply == nullptr) return -1;
  FunctionHandler handler = FindFunction(request->GetInt("function_id"));
  if (handler == nullptr) return -1;
  return handler(this, request, reply);
}

int32_t CCommAgentMgr::Reserved1(intptr_t /*unused*/) { return 0; }

int32_t CCommAgentMgr::OnEvent(int32_t type, int32_t /*arg1*/,
                               int32_t /*arg2*/, void* /*context*/) {
  if (type == 1) endpoint_->Register();
  return 1;
}

int32_t CCommAgentMgr::RegisterFunction(int32_t number, FunctionHandler handler,
                                        const char* name) {
  FunctionEntry* entry = new (std::nothrow) FunctionEntry{handler, name};
  if (entry == nullptr) return -1;
  const uint32_t key = static_cast<uint32_t>(number);
  auto found = functions_.find(key);
  if (found != functions_.end()) {
    delete found->second;
    found->second = entry;
    return 0;
  }
  // The map's node comes from the throwing allocator; no exception may leave
  // the plug-in.
  try {
    functions_.emplace(key, entry);
  } catch (const std::bad_alloc&) {
    delete entry;
    return -1;
  }
  return 0;
}

FunctionHandler CCommAgentMgr::FindFunction(int32_t number) const {
  auto found = functions_.find(static_cast<uint32_t>(number));
  return found == functions_.end() ? nullptr : found->second->handler;
}

}  // namespace commagent
