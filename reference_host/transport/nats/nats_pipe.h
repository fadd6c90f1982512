// The next pipe of the host's components when their services are on a NATS
// bus: each request frame is published to <prefix>.req.<service>, where
// one instance of the service's queue group takes it, and its answer comes
// back to the host's inbox.
//
// One connection, one subscription. The pipe subscribes once to
// <prefix>.inbox.<inbox>.> and gives every call the reply subject
// <prefix>.inbox.<inbox>.<token>.<component>.<packet id>.<mode>. The token
// is the connection's secret (128 random bits, made at Open): a message
// on the inbox without it was not sent to a reply subject this connection
// gave out, so it cannot answer a request of this host; it is counted
// (forged) and dropped before anything else is read. Another host that
// may publish requests cannot learn it (the server's permissions keep it
// off this inbox), so it cannot have a service answer into this host's
// calls. An answer is routed by the subject to the component that asked
// (any number of components may be joined to one pipe: their packet ids
// may overlap), and must carry the packet id and call mode its subject
// names. One-way requests are published with no reply subject;
// registrations go to <prefix>.reg.<service>, where every instance hears
// them, with the reply subject <prefix>.inbox.<inbox>.<token>.reg that only
// the server's "no responders" uses (WaitServed), and are published again
// after each reconnection.
//
// The pipe never holds a message. A request is encoded on the caller's
// thread and released there before HandleMessage returns; an answer is
// built from a frame that passed every check and handed to its component
// at once, on libnats' delivery thread of the subscription.
//
// No caller writes to the socket. HandleMessage hands the frame to a
// bounded queue (nats_send_queue.h) and returns; one publisher thread
// hands the queued frames to libnats. A write that cannot progress holds
// that thread alone (at most write_deadline_ms, after which libnats counts
// the connection as broken), never a caller, and never a lock a caller
// takes. A request sent while the connection is lost (between libnats'
// disconnected and reconnected events), or that finds the queue full or
// its oldest frame waiting longer than send_timeout_ms (the publisher held
// up), is not delivered at once; one that waited in the queue longer than
// send_timeout_ms, or whose turn comes while the connection is not up, is
// not delivered then. Each is counted by reason, and with fail_fast
// answered. So a send returns within microseconds whatever the network
// does, and a call's wait is its timeout.
//
// A call that cannot be sent (the frame above the server's max_payload, a
// full reconnect buffer, a closed connection) or that the server answers
// with "no responders" (status 503 on its reply subject: nobody serves the
// subject) is not delivered: counted, and with fail_fast answered at once
// through its component by a not-delivered answer (see not_delivered.h);
// otherwise its caller waits for its timeout.
//
// Whatever comes to the inbox that is not such an answer is counted and
// dropped: a subject without the token (forged), one that names no call
// (unmatched), a frame the decoder
// refuses (by reason), a good frame whose packet id or mode differ from
// its subject's (unmatched).
//
// Memory: the send queue holds at most send_queue frames (each at most
// 64 KiB); libnats holds at most pending_msgs_limit messages and
// pending_bytes_limit bytes for the subscription (past either it drops and
// counts them), and at most reconnect_buffer_bytes of publishes while the
// connection is lost (the publisher hands it only what raced with the
// loss). docs/transport.md states the bound.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "commagent/interfaces.h"
#include "objects/counter.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "objects/thread_annotations.h"
#include "transport/answer_clock.h"
#include "transport/component_table.h"
#include "transport/host_send.h"
#include "transport/nats/nats_events.h"
#include "transport/nats/nats_options.h"
#include "transport/nats/nats_send_queue.h"
#include "transport/not_delivered.h"
#include "transport/request_kind.h"
#include "transport/transport.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// Handed in by the components: the rows every host transport has
// (HostSendCounters; `refused`: after Stop, no connection, or past the
// components' table; `not_delivered`: calls not sent, or no responders),
// and these.
struct NatsPipeCounters : HostSendCounters {
  Counter too_large;        // the frame exceeds the server's max_payload
  Counter publish_failures;  // libnats refused the publish
  Counter published;        // request frames handed to libnats
  Counter bytes_published;
  // Of not_delivered (and of the registrations, which are sent again after
  // a reconnection anyway), by reason:
  Counter queue_full;       // the send queue was full
  Counter publisher_stalled;  // its oldest frame waited past send_timeout_ms
  Counter stale_in_queue;   // waited longer than send_timeout_ms in it
  Counter not_connected;    // the connection was lost (at the send, or
                            // when its turn came)
  Counter slow_writes;      // publishes that took longer than send_timeout_ms
  // Coming back.
  Counter received;         // messages on the inbox
  Counter no_responders;    // 503 statuses: nobody serves the subject
  Counter registration_no_responders;  // the same for a registration
  Counter forged;           // without this connection's reply token
  Counter unmatched;        // named no call of this host, or not theirs
  Counter delivered;        // answers handed to their component
  // The connection.
  Counter disconnects;
  Counter reconnects;
  Counter registrations_resent;
  Counter slow_consumer_events;   // libnats' reports of dropping
  Counter slow_consumer_dropped;  // messages libnats dropped for the inbox
  Counter permission_errors;      // the server refused a publish/subscribe
  Counter other_errors;           // any other asynchronous error
  Counter components;             // components seen
  Counter max_payload;            // the server's, read after connecting
};

class NatsPipe final : public HostTransport {
 public:
  // `report` gets the connection lines; may be null. `options` must have
  // passed CheckNatsOptions.
  NatsPipe(HostMsgFactory* factory, const NatsOptions& options, FILE* report);
  ~NatsPipe();  // Stop()
  NatsPipe(const NatsPipe&) = delete;
  NatsPipe& operator=(const NatsPipe&) = delete;

  // HostTransport (the contract of each: transport.h).
  // Open connects, subscribes to the inbox and starts the publisher
  // thread; a refused credential or permission says so in *error.
  bool Open(std::string* error) override;
  // Open connected: true until Stop.
  bool WaitConnected(int timeout_ms, bool all = false) override;
  std::string NotConnectedLine(int timeout_ms) const override;
  // Flushes first, as the server's text of a refusal is read then.
  bool CheckRefusals(std::string* error) override;
  // Whether anybody serves the name. Each registration is published with a reply subject
  // of its own, to which the server sends "no responders" while no
  // instance subscribes to the registration subject; they are published
  // again every 100 ms until none comes back or connect_timeout_ms has
  // passed. False then, with the line naming the subject and what to
  // check. True at once when no component registered.
  bool WaitServed(std::string* error) override;
  // Without authentication (the run was let go on with --insecure).
  std::string Warning() const override;
  void WaitQuiet(int quiet_ms, int max_ms) override {
    answer_clock_.WaitQuiet(quiet_ms, max_ms);
  }
  // Drops what is still queued, joins the publisher, unsubscribes, waits
  // for the delivery thread to finish, closes the connection.
  void Stop() override;
  HostBooks books() const override;

  // Any thread, at any time: the subscription's drop count is read while
  // it lives (readers_ holds Stop's destroy back).
  NatsPipeCounters counters() const;
  WireCounters wire() const { return decoder_.counters(); }
  const std::string& inbox() const { return inbox_; }
  const std::string& servers() const { return options_.servers; }
  const std::string& endpoint() const override { return options_.servers; }
  // Disconnected, or no answer from a service yet.
  std::string NotReady() const override;
  // The server key of the last registration sent; empty before one.
  std::string registered_key() const;

  // IMessageService, as HostTransport: the shared opening (host_send.h),
  // then the frame goes to the send queue (0), or not (-1); the publisher
  // thread hands it to libnats.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "nats-transport"; }

 private:

  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg,
                        void* closure);
  void Receive(natsMsg* msg);
  // Whether `subject` starts <base>.<token>. with this connection's token.
  bool CarriesToken(const char* subject) const;
  // After a reconnection, on libnats' thread: every component's
  // registration again, for the services that joined or restarted.
  void ResendRegistrations(natsConnection* nc);
  natsStatus PublishRegistration(natsConnection* nc, const std::string& frame);
  int PublishRegistrations(natsConnection* nc);  // answers how many went
  // HostSend's steps for one request (HandleMessage), and their last: the
  // frame to the send queue.
  struct Steps;
  int32_t Enqueue(uint32_t component, IMessageService* sender,
                  std::string* frame, const RequestKind& kind);
  // The publisher thread: hands the queued frames to libnats until the
  // queue is closed and empty.
  void Publish();
  // One frame of the queue, on the publisher thread.
  void PublishOne(const NatsOutgoing& out);
  // Not between a lost connection and its reconnection, as libnats' events
  // told them (two counts: no lock, no call into libnats).
  bool Connected() const {
    return counts_.disconnects.load() == counts_.reconnects.load();
  }
  void Say(const std::string& line);
  // Keeps the connection's last error as the refusal's text, when it is a
  // refusal. Requires: no refused publish or subscription can come
  // meanwhile (after a flush with no sender, or after the close).
  void RecordRefusal();

  // Constant after construction (inbox_, base_ and reply_base_ after Open,
  // before any message is handed in).
  HostMsgFactory* const factory_;
  const NatsOptions options_;
  FILE* const report_;
  const std::string request_subject_;
  const std::string registration_subject_;
  std::string inbox_;
  std::string base_;  // <prefix>.inbox.<inbox>
  std::string reply_base_;  // base_.<token>: secret, never printed
  std::string registration_reply_;  // reply_base_.reg
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
  int64_t max_payload_ = 0;

  // Lock order: components_'s own mutex, then this one; never this one
  // and then a join of components_ (Steps::Find joins with it free).
  mutable Mutex mutex_ KVXH_ACQUIRED_AFTER(components_.join_mutex());
  std::string key_ KVXH_GUARDED_BY(mutex_);
  // The first permission violation's text.
  std::string refusal_ KVXH_GUARDED_BY(mutex_);
  // By component.
  std::map<uint32_t, std::string> registrations_ KVXH_GUARDED_BY(mutex_);

  ComponentTable components_;
  WireDecoder decoder_;  // thread-safe
  NatsSendQueue queue_;  // thread-safe; filled by callers, drained by
  std::thread publisher_;  // this thread (started by Open, joined by Stop)
  // Set by a "no responders" to a registration; WaitServed takes it.
  std::atomic<bool> unserved_{false};
  AnswerClock answer_clock_;
  NatsPipeCounters counts_;
  // counters() calls reading the live subscription.
  mutable std::atomic<int> readers_{0};
  // The shared opening, its counts in counts_ and the stop flag.
  HostSend send_{factory_, this, options_.fail_fast, &counts_};
  NatsEvents events_;  // counts into counts_
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_
