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

PendingCall* CCommAgent::Start(PendingCallTable* table,
                               MOSRA2::CThreadMutex* pairing,
                               ESBMessage* message, int32_t mode,
                               int32_t* packet_id) {
  PendingCall* slot = table->AcquireSlot();
  if (slot == nullptr) {
    LogNoSlot();
    // The caller gave the message away and cannot tell this -1 from a lost
    // answer, so it is disposed of here rather than leaked.
    message->Release();
    return nullptr;
  }
  // Protocol, in this order and with no lock held: the slot carries the
  // packet id and its event is reset before the message leaves, so an answer
  // that comes back during the send, on any thread, finds the slot and its
  // signal is not wiped out.
  const int32_t id = component->NextPacketId();
  slot->packetId.store(id, std::memory_order_release);
  message->GetItem(TAG_PACKET_ID)->SetInt(id, IDX_PACKET_ID);
  message->GetItem(TAG_CALL_MODE)->SetInt(mode, IDX_CALL_MODE);
  slot->event->Reset();
  bool handed_over = false;
  component->SendToPipe(message, &handed_over);
  if (!handed_over) {
    // No pipe took the message: it is still ours, and no answer can come.
    // The slot goes back through the pairing lock like any failed call, in
    // case a stray answer with this id was stored meanwhile.
    message->Release();
    Settle(table, pairing, slot, MOSRA2::EVENT_TIMEOUT, nullptr);
    return nullptr;
  }
  *packet_id = id;
  return slot;
}

int32_t CCommAgent::Settle(PendingCallTable* table,
                           MOSRA2::CThreadMutex* pairing, PendingCall* slot,
                           int32_t wait_result, ESBMessage** out) {
  int32_t answer = -1;
  pairing->Acquire();
  ESBMessage* reply = slot->reply;
  if (wait_result == MOSRA2::EVENT_SIGNALED) {
    if (reply != nullptr) {
      *out = reply;
      slot->reply = nullptr;
      answer = 0;
    } else {
      std::printf("\nProc[Receive a NULL esbmsg in CallSubService]!\n");
    }
  } else if (reply != nullptr) {
    // Came after the wait ended and before this lock: nobody takes it now.
    reply->Release();
    slot->reply = nullptr;
  }
  table->ReleaseSlot(slot);
  pairing->Release();
  return answer;
}

int32_t CCommAgent::SynSendRecvMsg(ESBMessage* message, ESBMessage** out,
                                   int32_t timeout) {
  if (message == nullptr) return -1;
  if (out == nullptr) {
    // Nowhere to put an answer: the call cannot succeed.
    message->Release();
    return -1;
  }
  int32_t packet_id = 0;
  PendingCall* slot = Start(component->syncTable, &component->syncLock,
                            message, CALL_SYNC, &packet_id);
  if (slot == nullptr) return -1;
  const int32_t waited = slot->event->Wait(timeout);
  return Settle(component->syncTable, &component->syncLock, slot, waited, out);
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
  int32_t packet_id = 0;
  PendingCall* slot = Start(component->asyncTable, &component->asyncLock,
                            message, CALL_ASYNC, &packet_id);
  // The slot stays in use, holding the packet id, until AsynRecvMsg.
  return slot != nullptr ? packet_id : -1;
}

int32_t CCommAgent::AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                                int32_t timeout) {
  // Ids below 1 are never handed out and would match a slot that was just
  // taken and not yet stamped.
  if (packet_id < 1 || out == nullptr) return -1;
  PendingCall* slot = component->asyncTable->FindSlot(packet_id);
  if (slot == nullptr) return -1;
  // Not reset here: an answer that already came has set the event.
  const int32_t waited = slot->event->Wait(timeout);
  return Settle(component->asyncTable, &component->asyncLock, slot, waited,
                out);
}

}  // namespace commagent
