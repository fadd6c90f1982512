// PipeEndpoint: the component's side of the host's message pipe. It keeps
// the next pipe, stamps and hands over what the component sends, sends the
// registration message, and routes incoming answers to the pending-call
// table their call mode names.
//
// Threads: any number of callers send through it while host threads hand it
// messages and may switch the next pipe; the next pipe is one atomic
// reference, read once per send or registration. Routing an answer takes no
// lock of its own: the table pairs it (pending_call_table.h).
//
// Ownership: a message given to Send passes to the next pipe when there is
// one, whatever it returns, and otherwise stays with the caller. A message
// given to Receive belongs to the endpoint: it is stored with the call it
// answers or released before Receive returns. The next pipe, the tables and
// the identity texts are borrowed and outlive the endpoint.
#ifndef KVX_MESSAGING_PIPE_ENDPOINT_H_
#define KVX_MESSAGING_PIPE_ENDPOINT_H_

#include <atomic>
#include <cstdint>

#include "commagent/interfaces.h"

namespace commagent {

class PendingCallTable;

class PipeEndpoint {
 public:
  // `self` is the sender the next pipe is given; `name` and `svr_key` are
  // the texts stamped on every message sent, read at each send.
  PipeEndpoint(IMessageService* self, const char* name, const char* svr_key);
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;

  // The tables answers are routed to.
  // Requires: called once, before any message is received.
  void SetTables(PendingCallTable* sync_calls, PendingCallTable* async_calls);

  // Makes `pipe` the next pipe, replacing any other; null leaves the pipe.
  void Join(IMessageService* pipe);
  IMessageService* NextPipe() const;

  // Stamps the route fields and hands `message` to the next pipe, returning
  // the pipe's answer, or -1 without a pipe (with the diagnostic line).
  // Ownership: with a pipe the message passes to it and *handed_over (when
  // not null) is set true; without one it stays with the caller and
  // *handed_over is set false.
  int32_t Send(ESBMessage* message, bool* handed_over = nullptr);
  // Sends a new message from `factory` (which may be null) to the next pipe,
  // stamped with the route fields only. Returns 0.
  int32_t Register(ESBMsgFactory* factory);
  // A message from the pipe: answers (packet type 1 or 3) are delivered,
  // everything else is released. Ownership: takes `message` (may be null).
  // Returns 0.
  int32_t Receive(ESBMessage* message);
  // Pairs an answer with its waiting call in the table its call mode names,
  // or releases it. Ownership: takes `message`. Returns 0.
  int32_t DeliverAnswer(ESBMessage* message);

 private:
  void Stamp(ESBMessage* message) const;

  // Constant after SetTables.
  IMessageService* const self_;
  const char* const name_;
  const char* const svrKey_;
  PendingCallTable* syncCalls_ = nullptr;
  PendingCallTable* asyncCalls_ = nullptr;

  // Atomic: the host may switch pipes while others send. Borrowed.
  std::atomic<IMessageService*> next_{nullptr};
};

}  // namespace commagent

#endif  // KVX_MESSAGING_PIPE_ENDPOINT_H_
