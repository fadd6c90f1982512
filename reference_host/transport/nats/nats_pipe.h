// The next pipe of the host's components when their services are on a NATS
// bus: each request frame is published to <prefix>.req.<service>, where
// one instance of the service's queue group takes it, and its answer comes
// back to the host's inbox.
//
// Several connections (options.connections, at least one), each with a
// secret of its own. Connection i gives every call it publishes the reply
// subject <prefix>.inbox.<inbox>.<token i>.<component>.<packet id>.<mode>,
// where token i is its secret (128 random bits, made at Open), and
// subscribes to exactly that shape, <prefix>.inbox.<inbox>.<token i>.*.*.*,
// so that an answer comes back on the connection that sent its request and
// no connection's delivery thread sees another's answers. Another host
// that may publish requests cannot learn a token (the server's permissions
// keep it off this inbox), so it cannot have a service answer into this
// host's calls: a message to an answer's shape with an unknown token has
// no subscriber here, and the server drops it unseen. Connection 0 also
// holds the catch-alls, every other shape under the inbox (one, two,
// three, five or more tokens): no answer has those shapes, so they cost
// nothing per answer, and they take the registrations' reply subject
// <prefix>.inbox.<inbox>.<token 0>.reg, which only the server's "no
// responders" uses (WaitServed), and whatever else arrives there. A
// message the catch-alls take that carries no connection's token, or one
// that reached an answer subscription without it, was not sent to a reply
// subject this host gave out: it is counted (forged) and dropped before
// anything else is read.
//
// An answer is routed by the subject to the component that asked (any
// number of components may be joined to one pipe: their packet ids may
// overlap), and must carry the packet id and call mode its subject names.
// One-way requests are published with no reply subject; registrations go
// on connection 0 to <prefix>.reg.<service>, where every instance hears
// them, and are published again after each of its reconnections.
//
// The connections after the first go to the server the first one
// reached (then to the others of the list, in order), so that a fault
// between the cluster's nodes touches them all as it would touch one.
//
// Callers are spread over the connections by thread: a thread's first
// request picks the next connection in turn, and its later requests keep
// it, so that no lock or counter is shared by the callers of different
// connections.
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
// does, and a call's wait is its timeout. Every connection has its own
// queue and publisher thread: a write held up on one connection holds
// that connection's callers' sends alone (refused once stalled), and the
// others go on.
//
// A call that cannot be sent (the frame above the server's max_payload, a
// full reconnect buffer, a closed connection) or that the server answers
// with "no responders" (status 503 on its reply subject: nobody serves the
// subject) is not delivered: counted, and with fail_fast answered at once
// through its component by a not-delivered answer (see not_delivered.h);
// otherwise its caller waits for its timeout.
//
// Whatever comes to the inbox that is not such an answer is counted and
// dropped: a subject without a token of this host (forged), one that
// names no call (unmatched), a frame the decoder refuses (by reason), a
// good frame whose packet id or mode differ from its subject's
// (unmatched).
//
// Memory, for each connection: the send queue holds at most send_queue
// frames (each at most 64 KiB); libnats holds at most pending_msgs_limit
// messages and pending_bytes_limit bytes for each subscription (past
// either it drops and counts them), and at most reconnect_buffer_bytes of
// publishes while the connection is lost (the publisher hands it only what
// raced with the loss). docs/transport.md states the bound.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// and these. Each connection counts its own rows from too_large to
// other_errors (no counter is shared by two connections' threads); the
// pipe's snapshot (counters()) is their sum with the shared rows.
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
  Counter forged;           // without a reply token of this host
  Counter unmatched;        // named no call of this host, or not theirs
  Counter delivered;        // answers handed to their component
  // The connections.
  Counter disconnects;
  Counter reconnects;
  Counter registrations_resent;
  Counter slow_consumer_events;   // libnats' reports of dropping
  Counter slow_consumer_dropped;  // messages libnats dropped for the inbox
  Counter permission_errors;      // the server refused a publish/subscribe
  Counter other_errors;           // any other asynchronous error
  // The pipe's own.
  Counter components;             // components seen
  Counter max_payload;            // the least of the connections' servers'
  Counter connections;            // connections opened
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
  // Open makes every connection, subscribes each to its answers (and
  // connection 0 to the catch-alls) and starts their publisher threads; a
  // refused credential or permission says so in *error.
  bool Open(std::string* error) override;
  // Open connected: true until Stop.
  bool WaitConnected(int timeout_ms, bool all = false) override;
  std::string NotConnectedLine(int timeout_ms) const override;
  // Flushes every connection first, as the server's text of a refusal is
  // read then.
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
  // Drops what is still queued, joins the publishers, unsubscribes, waits
  // for the delivery threads to finish, closes the connections.
  void Stop() override;
  HostBooks books() const override;

  // Any thread, at any time: the subscriptions' drop counts are read while
  // they live (readers_ holds Stop's destroy back).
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
  // then the frame goes to the send queue of the caller's connection (0),
  // or not (-1); that connection's publisher thread hands it to libnats.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "nats-transport"; }

 private:
  // One connection: its secret, subscriptions, send queue, publisher
  // thread and counts (nats_pipe.cc).
  struct Link;

  static void OnAnswer(natsConnection*, natsSubscription*, natsMsg* msg,
                       void* closure);
  static void OnCatchAll(natsConnection*, natsSubscription*, natsMsg* msg,
                         void* closure);
  // A message on `link`'s answer subscription, or (catch_all) on one of
  // the catch-alls.
  void Receive(Link* link, natsMsg* msg, bool catch_all);
  // The connection whose token `subject` carries (<base>.<token>.), or
  // null. Only `link` when `only` is set.
  Link* Owner(const char* subject, Link* only) const;
  // After a reconnection of connection 0, on libnats' thread: every
  // component's registration again, for the services that joined or
  // restarted.
  void ResendRegistrations(natsConnection* nc);
  // On libnats' callback thread, after `lost` counted the loss of its
  // server: the other connections on that server count as lost too, until
  // they say so themselves, one of them reconnects to it, or the time
  // their pings take to find a silent cut has passed. Touches atomics
  // only (no connection's lock: a blocked write may hold it).
  void SuspectPeers(Link* lost);
  // After `link` reconnected (counted): where it is now; its suspicion and
  // that of the others on its new server end; connection 0 registers
  // again.
  void Reconnected(Link* link, natsConnection* nc);
  natsStatus PublishRegistration(natsConnection* nc, const std::string& frame);
  int PublishRegistrations(natsConnection* nc);  // answers how many went
  // The calling thread's connection (see the top of this file).
  Link& CallerLink();
  // HostSend's steps for one request (HandleMessage), and their last: the
  // frame to the send queue.
  struct Steps;
  int32_t Enqueue(uint32_t component, IMessageService* sender,
                  std::string* frame, const RequestKind& kind);
  // A connection's publisher thread: hands its queued frames to libnats
  // until the queue is closed and empty.
  void Publish(Link* link);
  // One frame of the queue, on the publisher thread.
  void PublishOne(Link* link, const NatsOutgoing& out);
  // Connects a link and subscribes it (its secret made already).
  bool OpenLink(Link* link, std::string* error);
  void Say(const std::string& line);
  // Keeps `nc`'s last error as the refusal's text, when it is a refusal.
  // Requires: no refused publish or subscription can come meanwhile (after
  // a flush with no sender, or after the close).
  void RecordRefusal(natsConnection* nc, int64_t permission_errors);

  // Constant after construction (inbox_, base_ and registration_reply_,
  // and the links' secrets, connections and subscriptions after Open,
  // before any message is handed in; Stop nulls the latter, so no thread
  // but the controlling one reads a connection or subscription handle
  // outside the publisher thread, which Stop joins first, and counters(),
  // which readers_ orders).
  HostMsgFactory* const factory_;
  const NatsOptions options_;
  FILE* const report_;
  const std::string request_subject_;
  const std::string registration_subject_;
  std::string inbox_;
  std::string base_;  // <prefix>.inbox.<inbox>
  std::string registration_reply_;  // link 0's reply base .reg
  // options_.connections of them, made by the constructor; link 0 carries
  // the registrations and the catch-alls.
  std::vector<std::unique_ptr<Link>> links_;
  // Set (release) by an Open that made every connection and started every
  // publisher; never cleared. The send path reads this, not a connection
  // handle, to know the pipe was opened: Stop nulls the handles while
  // callers may still be sending, and those the stop flag (send_) refuses.
  std::atomic<bool> opened_{false};
  // Hands each new calling thread the next connection (CallerLink); taken
  // once per thread and pipe, never on the call path after that.
  std::atomic<size_t> next_caller_{0};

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
  // Set by a "no responders" to a registration; WaitServed takes it.
  std::atomic<bool> unserved_{false};
  AnswerClock answer_clock_;
  NatsPipeCounters counts_;  // the shared rows (HostSend's, the pipe's own)
  // counters() calls reading the live subscriptions.
  mutable std::atomic<int> readers_{0};
  // The shared opening, its counts in counts_ and the stop flag.
  HostSend send_{factory_, this, options_.fail_fast, &counts_};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_PIPE_H_
