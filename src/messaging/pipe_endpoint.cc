#include "messaging/pipe_endpoint.h"

#include <cstdio>

#include "commagent/message_fields.h"
#include "messaging/pending_call_table.h"

namespace commagent {

PipeEndpoint::PipeEndpoint(IMessageService* self,
                           const ComponentSetup* setup)
    : self_(self), setup_(setup) {}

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

void PipeEndpoint::StampRoute(ESBMessage* message) const {
  message->GetItem(TAG_ROUTE)->SetString(setup_->name, IDX_ROUTE_NAME);
  message->GetItem(TAG_ROUTE)->SetString(setup_->svrKey, IDX_ROUTE_SVRKEY);
}

PipeEndpoint::Sent PipeEndpoint::Send(OwnedMessage message, int32_t packet_id,
                                      int32_t mode) {
  // Stamped before the pipe is looked at: a message is stamped even when it
  // cannot be sent. For a call, its slot is already filed under `packet_id`
  // and its event reset: an answer that comes back during the hand-over, on
  // any thread, finds it.
  message->GetItem(TAG_PACKET_ID)->SetInt(packet_id, IDX_PACKET_ID);
  message->GetItem(TAG_CALL_MODE)->SetInt(mode, IDX_CALL_MODE);
  StampRoute(message.get());
  IMessageService* pipe = next_.load(std::memory_order_acquire);
  if (pipe == nullptr) {
    std::printf("Proc[Proc has not join the pipe_mgr]!\n");
    return Sent{false, -1};  // `message` is released on the way out
  }
  // From here on the message is the pipe's, whatever it answers.
  return Sent{true, pipe->HandleMessage(message.release(), self_)};
}

int32_t PipeEndpoint::Register() {
  IMessageService* pipe = next_.load(std::memory_order_acquire);
  if (pipe == nullptr) return 0;
  ESBMsgFactory* factory = setup_->msgFactory;
  ESBMessage* message = factory != nullptr ? factory->CreateMessage() : nullptr;
  if (message == nullptr) {
    std::printf(
        "Proc[Get a NULL ESBMessage from ESBMsgFactory when register to "
        "NextPipe]\n");
    return 0;
  }
  message->Prepare(REGISTER_PREPARE_A, REGISTER_PREPARE_B);
  StampRoute(message);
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
