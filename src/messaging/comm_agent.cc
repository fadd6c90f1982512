#include "messaging/comm_agent.h"

#include <cstdio>

#include "commagent/message_fields.h"
#include "messaging/pending_call_table.h"
#include "plugin/comm_agent_impl.h"

namespace commagent {

int32_t CCommAgent::QueryInterface(const char* /*name*/, void** /*out*/) {
  return 0;
}
int32_t CCommAgent::AddRef() { return 0; }
int32_t CCommAgent::Release() { return 0; }

void CCommAgent::LogNoSlot() {
  LogService* log = component->logSvr;
  if (log != nullptr) log->WriteLog("CCommAgentImpl::SynSendRecvMsg", 2);
}

bool CCommAgent::Start(PendingCallTable* table, ESBMessage* message,
                       int32_t mode, PendingCallTable::Call* call) {
  if (!table->Begin(call)) {
    LogNoSlot();
    // The caller gave the message away and cannot tell this -1 from a lost
    // answer, so it is disposed of here rather than leaked.
    message->Release();
    return false;
  }
  // The call is filed under its id and its event reset: an answer that
  // comes back during the send, on any thread, finds it.
  message->GetItem(TAG_PACKET_ID)->SetInt(call->packetId, IDX_PACKET_ID);
  message->GetItem(TAG_CALL_MODE)->SetInt(mode, IDX_CALL_MODE);
  bool handed_over = false;
  component->SendToPipe(message, &handed_over);
  if (!handed_over) {
    // No pipe took the message: it is still ours, and no answer can come.
    // The call ends like a timed-out one, in case a stray answer with this
    // id was stored meanwhile.
    message->Release();
    table->Settle(*call, MOSRA2::EVENT_TIMEOUT, nullptr);
    return false;
  }
  return true;
}

int32_t CCommAgent::SynSendRecvMsg(ESBMessage* message, ESBMessage** out,
                                   int32_t timeout) {
  if (message == nullptr) return -1;
  if (out == nullptr) {
    // Nowhere to put an answer: the call cannot succeed.
    message->Release();
    return -1;
  }
  PendingCallTable* table = component->syncTable;
  PendingCallTable::Call call;
  if (!Start(table, message, CALL_SYNC, &call)) return -1;
  return table->Settle(call, table->Wait(call, timeout), out);
}

int32_t CCommAgent::AsynSendMsg(ESBMessage* message, int32_t flags) {
  if (message == nullptr) return -1;
  if ((flags & FLAG_ONEWAY) != 0) {
    message->GetItem(TAG_PACKET_ID)->SetInt(0, IDX_PACKET_ID);
    message->GetItem(TAG_CALL_MODE)->SetInt(CALL_ONEWAY, IDX_CALL_MODE);
    bool handed_over = false;
    component->SendToPipe(message, &handed_over);
    if (!handed_over) {
      message->Release();
      return -1;
    }
    return 0;
  }
  PendingCallTable::Call call;
  // The call stays pending, holding its packet id, until AsynRecvMsg.
  return Start(component->asyncTable, message, CALL_ASYNC, &call)
             ? call.packetId
             : -1;
}

int32_t CCommAgent::AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                                int32_t timeout) {
  if (packet_id < 1 || out == nullptr) return -1;
  PendingCallTable* table = component->asyncTable;
  PendingCallTable::Call call;
  if (!table->Collect(packet_id, &call)) return -1;
  // Not reset here: an answer that already came has set the event.
  return table->Settle(call, table->Wait(call, timeout), out);
}

}  // namespace commagent
