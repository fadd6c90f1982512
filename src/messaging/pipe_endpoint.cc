// The component as a member of the host's pipe: joining and leaving, packet
// ids, stamping and sending, registration, and routing incoming answers to
// the calls that wait for them.
#include <cstdio>

#include "commagent/message_fields.h"
#include "plugin/comm_agent_impl.h"

namespace commagent {

int32_t CCommAgentImpl::HandleMessage(ESBMessage* message,
                                      IMessageService* /*sender*/) {
  if (message == nullptr) return 0;
  const int32_t type =
      message->GetItem(TAG_PACKET_TYPE)->GetInt(IDX_PACKET_TYPE);
  if (type == PACKET_ANSWER || type == PACKET_ANSWER_ALT) {
    DeliverAnswer(message);
  } else {
    // The component serves no requests of its own.
    message->Release();
  }
  return 0;
}

int32_t CCommAgentImpl::JoinPipe(IMessageService* pipe) {
  nextPipe.store(pipe, std::memory_order_release);
  return 0;
}

int32_t CCommAgentImpl::SetNextPipe(IMessageService* pipe) {
  nextPipe.store(pipe, std::memory_order_release);
  return 0;
}

int32_t CCommAgentImpl::LeavePipe() {
  nextPipe.store(nullptr, std::memory_order_release);
  return 0;
}

int32_t CCommAgentImpl::NextPacketId() {
  // One atomic step keeps the sequence 1..2147483647, 1, ... and never
  // hands out 0: concurrent callers each get their own id.
  int32_t last = lastPacketId.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = last == MAX_PACKET_ID ? 1 : last + 1;
  } while (!lastPacketId.compare_exchange_weak(last, next,
                                               std::memory_order_relaxed));
  return next;
}

int32_t CCommAgentImpl::SendToPipe(ESBMessage* message, bool* handed_over) {
  // Stamped before the pipe is looked at: a message is stamped even when it
  // cannot be sent.
  message->GetItem(TAG_ROUTE)->SetString(name, IDX_ROUTE_NAME);
  message->GetItem(TAG_ROUTE)->SetString(svrKey, IDX_ROUTE_SVRKEY);
  IMessageService* pipe = nextPipe.load(std::memory_order_acquire);
  if (pipe == nullptr) {
    std::printf("Proc[Proc has not join the pipe_mgr]!\n");
    if (handed_over != nullptr) *handed_over = false;
    return -1;
  }
  // Set before the hand-over: the pipe may answer on this thread, and from
  // here on the message is the pipe's whatever it answers.
  if (handed_over != nullptr) *handed_over = true;
  return pipe->HandleMessage(message, this);
}

int32_t CCommAgentImpl::RegisterToNextPipe() {
  IMessageService* pipe = nextPipe.load(std::memory_order_acquire);
  if (pipe == nullptr) return 0;
  ESBMessage* message =
      msgFactory != nullptr ? msgFactory->CreateMessage() : nullptr;
  if (message == nullptr) {
    std::printf(
        "Proc[Get a NULL ESBMessage from ESBMsgFactory when register to "
        "NextPipe]\n");
    return 0;
  }
  message->Prepare(REGISTER_PREPARE_A, REGISTER_PREPARE_B);
  message->GetItem(TAG_ROUTE)->SetString(name, IDX_ROUTE_NAME);
  message->GetItem(TAG_ROUTE)->SetString(svrKey, IDX_ROUTE_SVRKEY);
  pipe->HandleMessage(message, this);
  return 0;
}

int32_t CCommAgentImpl::DeliverAnswer(ESBMessage* message) {
  // The message is ours: its fields are read before any lock is taken.
  const int32_t packetId =
      message->GetItem(TAG_PACKET_ID)->GetInt(IDX_PACKET_ID);
  const int32_t mode = message->GetItem(TAG_CALL_MODE)->GetInt(IDX_CALL_MODE);
  // A slot just taken holds 0 or -1 until its owner writes its own id, so an
  // id below 1 could pair with another call's slot: it never pairs.
  if (packetId < 1) {
    message->Release();
  } else if (mode == CALL_SYNC) {
    PairAnswer(&syncLock, syncTable, packetId, message);
  } else if (mode == CALL_ASYNC) {
    PairAnswer(&asyncLock, asyncTable, packetId, message);
  } else {
    message->Release();
  }
  return 0;
}

void CCommAgentImpl::PairAnswer(MOSRA2::CThreadMutex* pairing,
                                PendingCallTable* table, int32_t packetId,
                                ESBMessage* message) {
  // The waiter reads and clears `reply` and gives its slot back only under
  // this same lock, so the slot found here still belongs to the call with
  // this packet id until the lock is let go.
  pairing->Acquire();
  PendingCall* slot = table->FindSlot(packetId);
  MOSRA2::CEvent* to_wake = nullptr;
  if (slot == nullptr) {
    message->Release();
  } else {
    // A second answer for the same call replaces the first, which nobody
    // could take any more.
    if (slot->reply != nullptr) slot->reply->Release();
    slot->reply = message;
    if (slot->event->Signal()) to_wake = slot->event;
  }
  pairing->Release();
  // The wake-up call, when the waiter had to park, is made after the lock is
  // let go so that other deliveries and settling callers do not queue behind
  // it. The event lives as long as the table; if the slot has meanwhile been
  // settled and taken again, the wake-up is a spurious one for its new owner,
  // which its wait absorbs.
  if (to_wake != nullptr) to_wake->WakeWaiters();
}

}  // namespace commagent
