// PipeEndpoint: the component's side of the host's message pipe. It keeps
// the next pipe, stamps and hands over what the component sends (every
// field the component writes on a request is written here), sends the
// registration message, and routes incoming answers to the pending-call
// table their call mode names.
//
// Threads: any number of callers send through it while host threads hand it
// messages and may switch the next pipe; the next pipe is one atomic
// reference, read once per send or registration. Routing an answer takes no
// lock of its own: the table pairs it (pending_call_table.h).
//
// Ownership: a message given to Send is the endpoint's (it takes an
// OwnedMessage): it passes to the next pipe when there is one, whatever that
// answers, and is released otherwise. A message given to Receive belongs to
// the endpoint: it is stored with the call it answers or released before
// Receive returns. The next pipe, the tables and the set-up record are
// borrowed and outlive the endpoint.
#ifndef KVX_MESSAGING_PIPE_ENDPOINT_H_
#define KVX_MESSAGING_PIPE_ENDPOINT_H_

#include <atomic>
#include <cstdint>

#include "commagent/interfaces.h"
#include "messaging/component_setup.h"
#include "messaging/owned_message.h"

namespace commagent {

class PendingCallTable;

class PipeEndpoint {
 public:
  // `self` is the sender the next pipe is given. Of `setup` the endpoint
  // reads `name` and `svrKey`, stamped on every message sent, and
  // `msgFactory`, which makes the registration message; each is read at
  // each use.
  PipeEndpoint(IMessageService* self, const ComponentSetup* setup);
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;

  // The tables answers are routed to.
  // Requires: called once, before any message is received.
  void SetTables(PendingCallTable* sync_calls, PendingCallTable* async_calls);

  // Makes `pipe` the next pipe, replacing any other; null leaves the pipe.
  void Join(IMessageService* pipe);
  IMessageService* NextPipe() const;

  // What became of a message given to Send.
  struct Sent {
    bool handedOver;  // false: there was no next pipe
    int32_t answer;   // the next pipe's answer; -1 when not handed over
  };

  // Stamps `message` with `packet_id` and `mode` (a call's id and mode, or 0
  // and CALL_ONEWAY) and the route fields, then hands it to the next pipe.
  // Without a next pipe it prints the diagnostic line and releases the
  // message; the fields are written either way. Ownership: takes `message`.
  Sent Send(OwnedMessage message, int32_t packet_id, int32_t mode);
  // Sends a new message from the set-up record's factory (which may be
  // null) to the next pipe, stamped with the route fields only. Returns 0.
  int32_t Register();
  // A message from the pipe: answers (packet type 1 or 3) are delivered,
  // everything else is released. Ownership: takes `message` (may be null).
  // Returns 0.
  int32_t Receive(ESBMessage* message);
  // Pairs an answer with its waiting call in the table its call mode names,
  // or releases it. Ownership: takes `message`. Returns 0.
  int32_t DeliverAnswer(ESBMessage* message);

 private:
  // Writes the route fields: the name and the server key.
  void StampRoute(ESBMessage* message) const;

  // Constant after SetTables.
  IMessageService* const self_;
  const ComponentSetup* const setup_;
  PendingCallTable* syncCalls_ = nullptr;
  PendingCallTable* asyncCalls_ = nullptr;

  // Atomic: the host may switch pipes while others send. Borrowed.
  std::atomic<IMessageService*> next_{nullptr};
};

}  // namespace commagent

#endif  // KVX_MESSAGING_PIPE_ENDPOINT_H_
