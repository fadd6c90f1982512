#include "messaging/comm_agent.h"

#include <utility>

#include "commagent/message_fields.h"
#include "messaging/pipe_endpoint.h"

namespace commagent {

int32_t CCommAgent::QueryInterface(const char* /*name*/, void** /*out*/) {
  return 0;
}
int32_t CCommAgent::AddRef() { return 0; }
int32_t CCommAgent::Release() { return 0; }

void CCommAgent::LogNoSlot() {
  LogService* log = *log_;
  if (log != nullptr) log->WriteLog("CCommAgentImpl::SynSendRecvMsg", 2);
}

bool CCommAgent::Start(PendingCallTable* table, OwnedMessage message,
                       int32_t mode, PendingCallTable::Call* call) {
  if (!table->Begin(call)) {
    LogNoSlot();
    // The caller gave the message away and cannot tell this -1 from a lost
    // answer: it is released here (on return) rather than leaked.
    return false;
  }
  // The call is filed under its id and its event reset: an answer that
  // comes back during the send, on any thread, finds it.
  if (!endpoint_->Send(std::move(message), call->packetId, mode).handedOver) {
    // No pipe took the message (the endpoint released it), so no answer can
    // come. The call ends like a timed-out one, in case a stray answer with
    // this id was stored meanwhile.
    table->Settle(*call, MOSRA2::EVENT_TIMEOUT, nullptr);
    return false;
  }
  return true;
}

int32_t CCommAgent::SynSendRecvMsg(ESBMessage* message, ESBMessage** out,
                                   int32_t timeout) {
  if (message == nullptr) return -1;
  OwnedMessage request(message);
  // Nowhere to put an answer: the call cannot succeed (the request is
  // released on return).
  if (out == nullptr) return -1;
  PendingCallTable::Call call;
  if (!Start(syncCalls_, std::move(request), CALL_SYNC, &call)) return -1;
  return syncCalls_->Settle(call, syncCalls_->Wait(call, timeout), out);
}

int32_t CCommAgent::AsynSendMsg(ESBMessage* message, int32_t flags) {
  if (message == nullptr) return -1;
  OwnedMessage request(message);
  if ((flags & FLAG_ONEWAY) != 0) {
    return endpoint_->Send(std::move(request), 0, CALL_ONEWAY).handedOver
               ? 0
               : -1;
  }
  PendingCallTable::Call call;
  // The call stays pending, holding its packet id, until AsynRecvMsg.
  return Start(asyncCalls_, std::move(request), CALL_ASYNC, &call)
             ? call.packetId
             : -1;
}

int32_t CCommAgent::AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                                int32_t timeout) {
  if (packet_id < 1 || out == nullptr) return -1;
  PendingCallTable::Call call;
  if (!asyncCalls_->Collect(packet_id, &call)) return -1;
  // Not reset here: an answer that already came has set the event.
  return asyncCalls_->Settle(call, asyncCalls_->Wait(call, timeout), out);
}

}  // namespace commagent
