#include "messaging/pipe_endpoint.h"

#include <cstdio>

#include "commagent/message_fields.h"
#include "messaging/pending_call_table.h"

namespace commagent {

PipeEndpoint::PipeEndpoint(IMessageService* self, const char* name,
                           const char* svr_key)
    : self_(self), name_(name), svrKey_(svr_key) {}

void PipeEndpoint::SetTables(PendingCallTable* sync_calls,
                             PendingCallTable* async_calls) {
  syncCalls_ = sync_calls;
  asyncCalls_ = async_calls;
}

void PipeEndpoint::Join(IMessageService* pipe) {
  next_.store(pipe, std::memory_order_release);
}

IMessageService* PipeEndpoint::NextPipe() const {
  return next_.load(std::memory_order_acquire);
}

void PipeEndpoint::Stamp(ESBMessage* message) const {
  message->GetItem(TAG_ROUTE)->SetString(name_, IDX_ROUTE_NAME);
  message->GetItem(TAG_ROUTE)->SetString(svrKey_, IDX_ROUTE_SVRKEY);
}

int32_t PipeEndpoint::Send(ESBMessage* message, bool* handed_over) {
  // Stamped before the pipe is looked at: a message is stamped even when it
  // cannot be sent.
  Stamp(message);
  IMessageService* pipe = next_.load(std::memory_order_acquire);
  if (pipe == nullptr) {
    std::printf("Proc[Proc has not join the pipe_mgr]!\n");
    if (handed_over != nullptr) *handed_over = false;
    return -1;
  }
  // Set before the hand-over: the pipe may answer on this thread, and from
  // here on the message is the pipe's whatever it answers.
  if (handed_over != nullptr) *handed_over = true;
  return pipe->HandleMessage(message, self_);
}

int32_t PipeEndpoint::Register(ESBMsgFactory* factory) {
  IMessageService* pipe = next_.load(std::memory_order_acquire);
  if (pipe == nullptr) return 0;
  ESBMessage* message = factory != nullptr ? factory->CreateMessage() : nullptr;
  if (message == nullptr) {
    std::printf(
        "Proc[Get a NULL ESBMessage from ESBMsgFactory when register to "
        "NextPipe]\n");
    return 0;
  }
  message->Prepare(REGISTER_PREPARE_A, REGISTER_PREPARE_B);
  Stamp(message);
  pipe->HandleMessage(message, self_);
  return 0;
}

int32_t PipeEndpoint::Receive(ESBMessage* message) {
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

int32_t PipeEndpoint::DeliverAnswer(ESBMessage* message) {
  // The message is ours: its fields are read before any lock is taken.
  const int32_t packetId =
      message->GetItem(TAG_PACKET_ID)->GetInt(IDX_PACKET_ID);
  const int32_t mode = message->GetItem(TAG_CALL_MODE)->GetInt(IDX_CALL_MODE);
  // No call holds an id below 1; the tables would find none either.
  if (packetId < 1) {
    message->Release();
  } else if (mode == CALL_SYNC) {
    syncCalls_->Deliver(packetId, message);
  } else if (mode == CALL_ASYNC) {
    asyncCalls_->Deliver(packetId, message);
  } else {
    message->Release();
  }
  return 0;
}

}  // namespace commagent
