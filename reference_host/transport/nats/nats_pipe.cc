#include "transport/nats/nats_pipe.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>
#include <cstring>
#include <thread>

#include "commagent/message_fields.h"

namespace kvxhost {

namespace {

// How long Stop waits for libnats to confirm that no callback of the pipe
// runs any more.
constexpr std::chrono::milliseconds kCloseWait{5000};

// Frames the publisher takes from the queue at a time.
constexpr size_t kPublishBatch = 64;

// Which of the subscriptions of connection 0 takes the registrations'
// reply subject (<base>.<token>.reg, two tokens: the catch-all ".*.*").
constexpr size_t kRegistrationSub = 2;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Names the server a connection is on, for comparing connections: never 0
// (0 is "none yet").
uint64_t ServerId(natsConnection* nc) {
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK ||
      url[0] == '\0') {
    return 0;
  }
  const uint64_t id = std::hash<std::string>()(url);
  return id == 0 ? 1 : id;
}

// Adds a connection's own rows (too_large to other_errors) to `to`.
void AddLinkRows(const NatsPipeCounters& from, NatsPipeCounters* to) {
  Counter NatsPipeCounters::*const rows[] = {
      &NatsPipeCounters::too_large,
      &NatsPipeCounters::publish_failures,
      &NatsPipeCounters::published,
      &NatsPipeCounters::bytes_published,
      &NatsPipeCounters::queue_full,
      &NatsPipeCounters::publisher_stalled,
      &NatsPipeCounters::stale_in_queue,
      &NatsPipeCounters::not_connected,
      &NatsPipeCounters::slow_writes,
      &NatsPipeCounters::received,
      &NatsPipeCounters::no_responders,
      &NatsPipeCounters::registration_no_responders,
      &NatsPipeCounters::forged,
      &NatsPipeCounters::unmatched,
      &NatsPipeCounters::delivered,
      &NatsPipeCounters::disconnects,
      &NatsPipeCounters::reconnects,
      &NatsPipeCounters::registrations_resent,
      &NatsPipeCounters::slow_consumer_events,
      &NatsPipeCounters::slow_consumer_dropped,
      &NatsPipeCounters::permission_errors,
      &NatsPipeCounters::other_errors,
  };
  for (Counter NatsPipeCounters::*row : rows) {
    (to->*row) += (from.*row).load();
  }
}

// The bus's own rows of the books, in the order of the JSON output.
std::vector<BooksRow> OwnRows(const NatsPipeCounters& n) {
  return {
      {"connections", n.connections},
      {"max_payload", n.max_payload},
      {"published", n.published},
      {"bytes_published", n.bytes_published},
      {"too_large", n.too_large},
      {"publish_failures", n.publish_failures},
      {"queue_full", n.queue_full},
      {"publisher_stalled", n.publisher_stalled},
      {"stale_in_queue", n.stale_in_queue},
      {"not_connected", n.not_connected},
      {"slow_writes", n.slow_writes},
      {"no_responders", n.no_responders},
      {"registration_no_responders", n.registration_no_responders},
      {"forged", n.forged},
      {"unmatched", n.unmatched},
      {"registrations_resent", n.registrations_resent},
      {"slow_consumer_dropped", n.slow_consumer_dropped},
      {"slow_consumer_events", n.slow_consumer_events},
      {"permission_errors", n.permission_errors},
      {"other_errors", n.other_errors},
  };
}

// The bus's counts by reason, for the table and the result line.
std::string Notes(const NatsPipeCounters& n, int64_t rejected) {
  const auto v = [](int64_t x) { return std::to_string(x); };
  return "no_responders=" + v(n.no_responders) +
      " disconnects=" + v(n.disconnects) + " reconnects=" + v(n.reconnects) +
      " slow_consumer_dropped=" + v(n.slow_consumer_dropped) +
      " rejected=" + v(rejected) + " forged=" + v(n.forged) +
      " unmatched=" + v(n.unmatched) + " too_large=" + v(n.too_large) +
      " publish_failures=" + v(n.publish_failures) +
      " permission_errors=" + v(n.permission_errors) +
      " queue_full=" + v(n.queue_full) +
      " publisher_stalled=" + v(n.publisher_stalled) +
      " stale_in_queue=" + v(n.stale_in_queue) +
      " not_connected=" + v(n.not_connected) +
      " slow_writes=" + v(n.slow_writes);
}

}  // namespace

// One connection. Its counts take its own rows of NatsPipeCounters only.
struct NatsPipe::Link {
  Link(NatsPipe* owner, size_t number)
      : pipe(owner),
        index(number),
        queue(static_cast<size_t>(std::max(1, owner->options_.send_queue)),
              std::chrono::milliseconds(owner->options_.send_timeout_ms)),
        events({&counts.disconnects, &counts.reconnects,
                &counts.permission_errors, &counts.other_errors,
                &counts.slow_consumer_events},
               [this](const std::string& line) { Say(line); }, "client",
               [this](natsConnection* nc) { pipe->Reconnected(this, nc); },
               [this] { pipe->SuspectPeers(this); }) {}

  void Say(const std::string& line) {
    pipe->Say(pipe->links_.size() > 1
                  ? "connection " + std::to_string(index) + ": " + line
                  : line);
  }
  // Not between a lost connection and its reconnection, as libnats' events
  // told them, nor suspected since another connection lost the server
  // this one is on (two counts and a time: no lock, no call into
  // libnats).
  bool Connected() const {
    if (counts.disconnects.load() != counts.reconnects.load()) return false;
    const int64_t until = suspect_until.load(std::memory_order_relaxed);
    return until == 0 || SteadyNanos() >= until;
  }

  NatsPipe* const pipe;
  const size_t index;
  // Set by Open before any message is handed in; the handles nulled by
  // Stop once nothing runs on them.
  std::string reply_base;  // <base>.<token>: secret, never printed
  natsConnection* connection = nullptr;
  // [0]: the answers; on link 0 the catch-alls follow.
  std::vector<natsSubscription*> subscriptions;
  int64_t max_payload = 0;
  // The server this connection is on (ServerId of its URL; 0: none yet):
  // set by OpenLink and by each reconnection, read by the other
  // connections' loss events (SuspectPeers).
  std::atomic<uint64_t> server{0};
  // Until when (SteadyNanos) this connection counts as lost although
  // libnats has not said so: another connection lost the server this one
  // is on. 0: not suspected. Set by SuspectPeers, cleared by this
  // connection's own loss or reconnection and by a connection's
  // reconnection to this one's server (Reconnected); a lapse ends it
  // otherwise.
  std::atomic<int64_t> suspect_until{0};
  NatsPipeCounters counts;  // this connection's rows
  NatsSendQueue queue;      // thread-safe; filled by callers, drained by
  std::thread publisher;    // this thread (started by Open, joined by Stop)
  NatsEvents events;        // counts into counts
};

NatsPipe::NatsPipe(HostMsgFactory* factory, const NatsOptions& options,
                   FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      request_subject_(RequestSubject(options)),
      registration_subject_(RegistrationSubject(options)) {
  const int n = std::max(1, options.connections);
  for (int i = 0; i < n; ++i) {
    links_.push_back(std::make_unique<Link>(this, static_cast<size_t>(i)));
  }
}

// Stop does its work once, so an earlier call by the owner does no harm.
NatsPipe::~NatsPipe() { Stop(); }

void NatsPipe::Say(const std::string& line) {
  if (report_ == nullptr) return;
  std::fprintf(report_, "transport: %s\n", line.c_str());
  std::fflush(report_);
}

bool NatsPipe::OpenLink(Link* link, std::string* error) {
  // The later connections go first to the server the first one reached,
  // then to the others in their order: a host's connections share one
  // server, and so what a fault of the cluster does to the host's calls,
  // as one connection would (spread over the nodes, each connection would
  // be exposed to a cut between its node and the services' until the
  // servers notice it).
  const NatsOptions o =
      link->index > 0 ? FollowingConnection(options_, links_[0]->connection)
                      : options_;
  link->connection = ConnectNats(o, link->events.callbacks(), error);
  if (link->connection == nullptr) {
    link->events.NoConnection();
    return false;
  }
  link->max_payload = natsConnection_GetMaxPayload(link->connection);
  link->server.store(ServerId(link->connection));
  // The answers' one shape; on connection 0 every other shape under the
  // inbox too (see the top of nats_pipe.h). Each is an asynchronous
  // subscription with libnats' own delivery thread. Measured against it
  // with 3 zero-work instances, 8 callers x 64 in flight (nats-bench, 6
  // alternating rounds each), none made more calls per second beyond the
  // noise: libnats' shared delivery pool of 1 or 2 threads for every
  // connection, a synchronous subscription drained by a thread of the
  // pipe's (sleeping at once, or polling 20 us first), and read buffers of
  // 8 or 256 KiB instead of 32.
  std::vector<std::pair<std::string, natsMsgHandler>> subjects = {
      {link->reply_base + ".*.*.*", &NatsPipe::OnAnswer}};
  if (link->index == 0) {
    for (const char* shape : {".*", ".*.*", ".*.*.*", ".*.*.*.*.>"}) {
      subjects.emplace_back(base_ + shape, &NatsPipe::OnCatchAll);
    }
  }
  for (const auto& entry : subjects) {
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, link->connection,
                                            entry.first.c_str(), entry.second,
                                            link);
    if (s == NATS_OK) link->subscriptions.push_back(sub);
    if (s == NATS_OK) {
      s = natsSubscription_SetPendingLimits(sub, options_.pending_msgs_limit,
                                            options_.pending_bytes_limit);
    }
    if (s == NATS_OK) s = link->events.Watch(sub);
    if (s != NATS_OK) {
      // The secret stays out of the line.
      *error = "cannot subscribe to " + base_ + ".>: " + NatsErrorText(s);
      return false;
    }
  }
  return true;
}

bool NatsPipe::Open(std::string* error) {
  inbox_ = options_.inbox.empty() ? RandomInboxToken() : options_.inbox;
  base_ = InboxBase(options_, inbox_);
  Say("connecting to " + options_.servers +
      (links_.size() > 1
           ? " (" + std::to_string(links_.size()) + " connections)"
           : ""));
  // Every secret before the first subscription: the catch-alls' delivery
  // thread reads them all.
  for (auto& link : links_) {
    std::string token;
    if (!ReplyToken(&token)) {
      *error = "cannot make the reply subjects' secret token: the random "
               "generator failed";
      return false;
    }
    link->reply_base = base_ + "." + token;
  }
  registration_reply_ = links_[0]->reply_base + ".reg";
  int64_t max_payload = 0;
  for (auto& link : links_) {
    if (!OpenLink(link.get(), error)) return false;
    max_payload = max_payload == 0
                      ? link->max_payload
                      : std::min(max_payload, link->max_payload);
    counts_.connections.store(static_cast<int64_t>(link->index + 1));
  }
  counts_.max_payload.store(max_payload);
  if (!CheckRefusals(error)) return false;
  for (auto& link : links_) {
    Link* l = link.get();
    l->publisher = std::thread([this, l] { Publish(l); });
  }
  char url[256] = "";
  natsConnection_GetConnectedUrl(links_[0]->connection, url, sizeof url);
  Say(std::string("connected to ") + url + "; answers to " + base_ +
      ".> (max_payload " + std::to_string(max_payload) + ")");
  // Publishes what Open set (the links' bases, max_payload) to the send
  // path, which acquires it in Steps::Find.
  opened_.store(true, std::memory_order_release);
  return true;
}

bool NatsPipe::CheckRefusals(std::string* error) {
  if (!send_.stopped()) {
    for (auto& link : links_) {
      if (link->connection == nullptr) continue;
      // The server answers a refused subscription or publish before the
      // PONG of this flush; libnats records it as the connection's last
      // error. Requires: no publish runs meanwhile (none could be refused
      // while the text is read).
      natsConnection_FlushTimeout(link->connection,
                                  options_.connect_timeout_ms);
      RecordRefusal(link->connection, link->counts.permission_errors);
    }
  }
  MutexLock guard(&mutex_);
  if (refusal_.empty()) return true;
  *error = "the server refused this client: " + refusal_ +
           " (the server's permissions must let a host publish to " +
           options_.subject_prefix + ".req.> and " + options_.subject_prefix +
           ".reg.> and subscribe to " + base_ + ".>)";
  return false;
}

void NatsPipe::Stop() {
  if (send_.MarkStopped()) return;
  for (auto& link : links_) {
    link->events.Stopping();
    // What is still queued is not delivered: the publisher drops it.
    link->queue.Close();
  }
  for (auto& link : links_) {
    if (link->publisher.joinable()) link->publisher.join();
  }
  for (auto& link : links_) {
    int64_t dropped = 0;
    for (natsSubscription* sub : link->subscriptions) {
      int64_t d = 0;
      if (natsSubscription_GetDropped(sub, &d) == NATS_OK) dropped += d;
      natsSubscription_Unsubscribe(sub);
    }
    link->counts.slow_consumer_dropped.store(dropped);
    if (link->connection == nullptr) continue;
    natsConnection_Close(link->connection);
    // The subscriptions' delivery threads and the connection's callbacks
    // end before the pipe may go.
    link->events.WaitDone(static_cast<int>(link->subscriptions.size()),
                          kCloseWait);
    // Closed, the connection reads no more: its last error stays put.
    if (link->counts.permission_errors > 0) {
      RecordRefusal(link->connection, link->counts.permission_errors);
    }
  }
  while (readers_.load() != 0) std::this_thread::yield();
  for (auto& link : links_) {
    for (natsSubscription* sub : link->subscriptions) {
      natsSubscription_Destroy(sub);
    }
    link->subscriptions.clear();
    if (link->connection != nullptr) natsConnection_Destroy(link->connection);
    link->connection = nullptr;
  }
}

// The transport's part of the shared opening (host_send.h): the entry is
// the component's number (null: none, or no connection).
struct NatsPipe::Steps {
  NatsPipe* pipe;
  IMessageService* sender;
  std::string* frame;
  uint32_t number = ComponentTable::kNone;

  // Joins components_: never under the pipe's mutex (its lock order).
  // Reads no connection handle (Stop nulls them while callers send): not
  // opened, or past the table, is refused; stopped meanwhile, HostSend
  // refuses after the encoding, and the queue refuses once closed.
  uint32_t* Find(IMessageService* component) KVXH_EXCLUDES(pipe->mutex_) {
    number = pipe->components_.Index(component);
    pipe->counts_.components.store(pipe->components_.size());
    if (!pipe->opened_.load(std::memory_order_acquire) ||
        number == ComponentTable::kNone) {
      return nullptr;
    }
    return &number;
  }
  bool Encode(const HostMessage& m) {
    frame->clear();
    return EncodeMessage(m, frame) == WireStatus::kOk;
  }
  void Keep(uint32_t*, const HostMessage& m) {
    MutexLock guard(&pipe->mutex_);
    pipe->key_ = m.TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY);
    pipe->registrations_[number] = *frame;
  }
  int32_t Send(uint32_t*, const RequestKind& kind) {
    return pipe->Enqueue(number, sender, frame, kind);
  }
};

int32_t NatsPipe::HandleMessage(ESBMessage* message, IMessageService* sender) {
  thread_local std::string frame;
  Steps steps{this, sender, &frame};
  return send_.Open(message, sender, steps);
}

NatsPipe::Link& NatsPipe::CallerLink() {
  // A thread keeps the connection it was given by this pipe. Another pipe
  // at the same address later only inherits an evenly spread choice; the
  // modulo keeps it in range.
  struct Affinity {
    const NatsPipe* pipe = nullptr;
    size_t link = 0;
  };
  thread_local Affinity mine;
  if (mine.pipe != this) {
    mine.pipe = this;
    mine.link = next_caller_.fetch_add(1, std::memory_order_relaxed);
  }
  return *links_[mine.link % links_.size()];
}

int32_t NatsPipe::Enqueue(uint32_t component, IMessageService* sender,
                          std::string* frame, const RequestKind& kind) {
  // Registrations go on connection 0, whose catch-alls take the server's
  // "no responders" to them.
  Link& link = kind.registration ? *links_[0] : CallerLink();
  if (static_cast<int64_t>(frame->size()) > link.max_payload) {
    ++link.counts.too_large;
    send_.NotDelivered(sender, kind.packet_id, kind.mode);
    return -1;
  }
  // The reply subject names the component and the call, so that an
  // answer, or the server's "no responders", finds its way back alone.
  // kMaxSubjectSize bounds it (CheckNatsOptions), so it is never cut.
  char reply[NatsOutgoing::kMaxReply];
  const bool answered = !kind.registration && ExpectsAnswer(kind.mode);
  if (answered) {
    std::snprintf(reply, sizeof reply, "%s.%u.%d.%d", link.reply_base.c_str(),
                  component, kind.packet_id, kind.mode);
  }
  // While the connection is lost, a request would only wait for a server
  // its caller may never see: not delivered, at once. (The registrations
  // are published again after the reconnection.)
  if (!link.Connected()) {
    ++link.counts.not_connected;
    if (!kind.registration) {
      send_.NotDelivered(sender, kind.packet_id, kind.mode);
    }
    return -1;
  }
  // The publisher thread writes it; this caller never waits on the socket.
  Counter* refused = nullptr;
  switch (link.queue.Push(frame, answered ? reply : nullptr, kind.registration,
                          sender, kind.packet_id, kind.mode)) {
    case NatsSendQueue::PushResult::kQueued:
      return 0;
    case NatsSendQueue::PushResult::kFull:
      refused = &link.counts.queue_full;
      break;
    case NatsSendQueue::PushResult::kStalled:
      refused = &link.counts.publisher_stalled;
      break;
    case NatsSendQueue::PushResult::kClosed:
      // Closed by Stop: refused, and not counted as not delivered too.
      return send_.Refuse(kind.mode);
  }
  ++*refused;
  if (!kind.registration) send_.NotDelivered(sender, kind.packet_id, kind.mode);
  return -1;
}

void NatsPipe::Publish(Link* link) {
  NatsOutgoing batch[kPublishBatch];
  for (NatsOutgoing& out : batch) {
    out.frame.reserve(NatsSendQueue::kWarmFrameBytes);
  }
  for (;;) {
    const size_t n = link->queue.Take(batch, kPublishBatch);
    if (n == 0) return;  // closed and empty
    for (size_t i = 0; i < n; ++i) PublishOne(link, batch[i]);
  }
}

void NatsPipe::PublishOne(Link* link, const NatsOutgoing& out) {
  const auto wait = std::chrono::milliseconds(options_.send_timeout_ms);
  const auto start = std::chrono::steady_clock::now();
  const bool registration = out.registration;
  natsConnection* const nc = link->connection;
  NatsPipeCounters& counts = link->counts;
  // A frame its caller has likely given up on, or that libnats could only
  // buffer for a connection that is not there, is not sent: a request
  // delivered long after its call ended is work for nothing, and the
  // registrations go again after the reconnection.
  // After Stop it is refused, and refused only: it is not also a call not
  // delivered (each frame that does not go is in one row of the books).
  if (send_.stopped()) {
    send_.Refuse(out.mode);
    return;
  }
  Counter* dropped = nullptr;
  if (start - out.queued > wait) {
    dropped = &counts.stale_in_queue;
  } else if (!link->Connected() ||
             natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
    dropped = &counts.not_connected;
  }
  if (dropped != nullptr) {
    ++*dropped;
    if (!registration) {
      send_.NotDelivered(out.component, out.packet_id, out.mode);
    }
    return;
  }
  natsStatus s = NATS_OK;
  const int size = static_cast<int>(out.frame.size());
  if (registration) {
    s = PublishRegistration(nc, out.frame);
  } else if (out.reply[0] != '\0') {
    s = natsConnection_PublishRequest(nc, request_subject_.c_str(), out.reply,
                                      out.frame.data(), size);
  } else {
    s = natsConnection_Publish(nc, request_subject_.c_str(), out.frame.data(),
                               size);
  }
  if (std::chrono::steady_clock::now() - start > wait) ++counts.slow_writes;
  if (s != NATS_OK) {
    ++counts.publish_failures;
    if (!registration) {
      send_.NotDelivered(out.component, out.packet_id, out.mode);
    }
    return;
  }
  ++counts.published;
  counts.bytes_published += size;
}

void NatsPipe::OnAnswer(natsConnection*, natsSubscription*, natsMsg* msg,
                        void* closure) {
  Link* link = static_cast<Link*>(closure);
  link->pipe->Receive(link, msg, false);
  natsMsg_Destroy(msg);
}

void NatsPipe::OnCatchAll(natsConnection*, natsSubscription*, natsMsg* msg,
                          void* closure) {
  Link* link = static_cast<Link*>(closure);
  link->pipe->Receive(link, msg, true);
  natsMsg_Destroy(msg);
}

void NatsPipe::Receive(Link* link, natsMsg* msg, bool catch_all) {
  NatsPipeCounters& counts = link->counts;
  ++counts.received;
  const char* subject = natsMsg_GetSubject(msg);
  // An answer subscription's subjects carry its token by their shape; it
  // is checked again all the same, as is the token of whatever the
  // catch-alls take.
  Link* owner = Owner(subject, catch_all ? nullptr : link);
  if (owner == nullptr) {
    // Not on a reply subject this host gave out: whoever sent it could not
    // have been asked by this host (a peer replaying a guessed subject, or
    // a deputy answering another host's forged request).
    ++counts.forged;
    return;
  }
  if (registration_reply_ == subject) {
    // The server's word on a registration: nobody subscribes to the
    // registration subject, so nobody serves the name. Nothing else may
    // come here (a service never answers a registration).
    if (natsMsg_IsNoResponders(msg)) {
      ++counts.registration_no_responders;
      unserved_.store(true);
    } else {
      ++counts.unmatched;
    }
    return;
  }
  ReplyTarget target;
  IMessageService* component = nullptr;
  if (!ParseReplySubject(subject, owner->reply_base, &target) ||
      (component = components_.At(target.component)) == nullptr ||
      !ExpectsAnswer(target.mode)) {
    ++counts.unmatched;
    return;
  }
  if (natsMsg_IsNoResponders(msg)) {
    ++counts.no_responders;
    send_.NotDelivered(component, target.packet_id, target.mode);
    return;
  }
  HostMessage* answer = nullptr;
  if (decoder_.Decode(natsMsg_GetData(msg),
                      static_cast<size_t>(natsMsg_GetDataLength(msg)),
                      factory_, &answer) != WireStatus::kOk) {
    return;  // counted by the decoder, by reason
  }
  answer_clock_.Mark();
  using namespace commagent;
  if (answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID) != target.packet_id ||
      answer->IntAt(TAG_CALL_MODE, IDX_CALL_MODE) != target.mode) {
    // Not the answer of the call its subject names: a confused or hostile
    // peer. Handing it on could only mislead the component.
    ++counts.unmatched;
    answer->Release();
    return;
  }
  ++counts.delivered;
  // Ownership: the answer is the component's from here on.
  component->HandleMessage(answer, this);
}

NatsPipe::Link* NatsPipe::Owner(const char* subject, Link* only) const {
  // <base>.<token>.: the comparison of a token takes the same time
  // whatever its first differing byte.
  const size_t base = base_.size();
  if (subject == nullptr || std::strncmp(subject, base_.c_str(), base) != 0 ||
      subject[base] != '.') {
    return nullptr;
  }
  const size_t length = std::strlen(subject);
  const size_t size = base + 1 + kReplyTokenSize;  // every token's length
  if (length <= size || subject[size] != '.') return nullptr;
  for (const auto& link : links_) {
    if (only != nullptr && link.get() != only) continue;
    if (link->reply_base.size() == size &&
        CRYPTO_memcmp(subject + base, link->reply_base.data() + base,
                      size - base) == 0) {
      return link.get();
    }
  }
  return nullptr;
}

natsStatus NatsPipe::PublishRegistration(natsConnection* nc,
                                         const std::string& frame) {
  // With a reply subject, so that the server says when nobody hears it
  // (WaitServed); services never answer a registration.
  return natsConnection_PublishRequest(nc, registration_subject_.c_str(),
                                       registration_reply_.c_str(),
                                       frame.data(),
                                       static_cast<int>(frame.size()));
}

int NatsPipe::PublishRegistrations(natsConnection* nc) {
  std::map<uint32_t, std::string> again;
  {
    MutexLock guard(&mutex_);
    again = registrations_;
  }
  int sent = 0;
  for (const auto& entry : again) {
    if (PublishRegistration(nc, entry.second) == NATS_OK) ++sent;
  }
  return sent;
}

void NatsPipe::ResendRegistrations(natsConnection* nc) {
  links_[0]->counts.registrations_resent += PublishRegistrations(nc);
}

void NatsPipe::SuspectPeers(Link* lost) {
  // Its own count says it is lost from now on.
  lost->suspect_until.store(0);
  const uint64_t server = lost->server.load();
  if (server == 0 || links_.size() < 2) return;
  // Each connection finds a silent cut by its own pings, but libnats runs
  // every connection's ping timer, and the handling of the one that found
  // the loss first, on threads all its connections share: the others were
  // seen to notice seconds later (after that one's reconnection
  // attempts), their callers' requests written to a dead socket
  // meanwhile. They share the server and the path to it, so the loss is
  // most likely theirs too; they are refused until they prove otherwise
  // (their own loss, a reconnection to their server) or a lapse: the time
  // their own pings take to find a silent cut, plus one round of
  // connection attempts over the servers (connect_timeout_ms each), which
  // is what their late finding was seen to wait behind. So a connection
  // that is in fact well is refused that long at most.
  const int64_t servers = static_cast<int64_t>(
      std::max<size_t>(1, SplitList(options_.servers).size()));
  const int64_t bound_ms =
      static_cast<int64_t>(std::max(1, options_.ping_interval_ms)) *
          (std::max(0, options_.max_pings_out) + 1) +
      servers * std::max(0, options_.connect_timeout_ms);
  const int64_t until = SteadyNanos() + bound_ms * 1000000;
  int marked = 0;
  for (const auto& link : links_) {
    if (link.get() == lost || link->server.load() != server) continue;
    // Counted for the line only where it changes what callers see.
    if (link->Connected()) ++marked;
    link->suspect_until.store(until);
  }
  if (marked > 0) {
    lost->Say("its " + std::to_string(marked) +
              " other connection(s) to that server count as lost too, for "
              "at most " + std::to_string(bound_ms) + " ms");
  }
}

void NatsPipe::Reconnected(Link* link, natsConnection* nc) {
  const uint64_t server = ServerId(nc);
  link->server.store(server);
  link->suspect_until.store(0);
  // The server answers: the connections on it are not suspected any more.
  for (const auto& other : links_) {
    if (other->server.load() == server) other->suspect_until.store(0);
  }
  if (link->index == 0) ResendRegistrations(nc);
}

bool NatsPipe::WaitServed(std::string* error) {
  Link& first = *links_[0];
  if (first.connection == nullptr || send_.stopped()) return true;
  {
    MutexLock guard(&mutex_);
    if (registrations_.empty()) return true;  // nothing to ask with
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(options_.connect_timeout_ms);
  for (;;) {
    // The server's "no responders" is not ordered with the PONG of this
    // flush: once nothing is pending, it is given a grace of its own
    // before the silence counts as served. On a loaded machine 5 ms was
    // seen to be too short (a service then took the host's word for
    // served before its registration came).
    natsConnection_FlushTimeout(first.connection, 1000);
    const auto settle = Clock::now() + std::chrono::milliseconds(200);
    int msgs = 0;
    while (Clock::now() < settle &&
           natsSubscription_GetPending(first.subscriptions[kRegistrationSub],
                                       &msgs, nullptr) ==
               NATS_OK &&
           msgs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!unserved_.exchange(false)) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PublishRegistrations(first.connection);
  }
  *error = "nobody serves " + request_subject_ + " on " + options_.servers +
           ": no instance subscribed to " + registration_subject_ +
           " within connect_timeout_ms (" +
           std::to_string(options_.connect_timeout_ms) +
           " ms). Check that commagent-service runs with --service " +
           options_.service + " and --subject-prefix " +
           options_.subject_prefix +
           " on a server of this cluster, or give --fail-fast 1 to run "
           "anyway (every call then answered at once as not delivered)";
  return false;
}

void NatsPipe::RecordRefusal(natsConnection* nc, int64_t permission_errors) {
  const char* text = nullptr;
  const natsStatus last = natsConnection_GetLastError(nc, &text);
  MutexLock guard(&mutex_);
  if (!refusal_.empty()) return;
  if (last == NATS_NOT_PERMITTED && text != nullptr && *text != '\0') {
    refusal_ = text;
  } else if (permission_errors > 0) {
    refusal_ = "permissions violation";
  }
}

std::string NatsPipe::registered_key() const {
  MutexLock guard(&mutex_);
  return key_;
}

bool NatsPipe::WaitConnected(int, bool) {
  return opened_.load(std::memory_order_acquire) && !send_.stopped();
}

std::string NatsPipe::NotConnectedLine(int) const {
  return "not connected to " + options_.servers;
}

std::string NatsPipe::Warning() const {
  return NatsAuthenticated(options_) ? "" : InsecureNatsWarning(options_);
}

std::string NatsPipe::NotReady() const {
  const NatsPipeCounters n = counters();
  if (n.disconnects > n.reconnects) return "disconnected from the bus";
  return n.delivered > 0 ? "" : "no answer from the service yet";
}

HostBooks NatsPipe::books() const {
  const NatsPipeCounters n = counters();
  HostBooks b;
  b.kind = "nats";
  b.endpoint = options_.servers;
  FillSendBooks(n, &b);
  b.sent = n.published;
  b.frames_received = n.received;
  b.delivered = n.delivered;
  b.connects = n.connections + n.reconnects;
  b.disconnects = n.disconnects;
  b.reconnects = n.reconnects;
  b.endpoints = static_cast<int64_t>(SplitList(options_.servers).size());
  b.components = n.components;
  b.dropped = n.too_large + n.publish_failures + n.refused;
  b.wire = wire();
  b.registered_key = registered_key();
  b.unmatched = n.unmatched;
  b.unmatched_cause =
      "on the inbox matched no call of this host (the service does not copy "
      "the request's packet id (tag 11) or call mode (tag 61), answers to "
      "another subject than the request's reply subject, or another client "
      "publishes there)";
  // The bus hands a one-way send to its server, which drops it when nobody
  // subscribes and never says so.
  b.oneway_left =
      "published (the bus does not say whether a service took them)";
  b.oneway_verb = "publish";
  b.own_text = {{"servers", options_.servers}, {"inbox", inbox_}};
  b.own = OwnRows(n);
  const std::string notes = Notes(n, b.wire.rejected());
  const auto v = [](int64_t x) { return std::to_string(x); };
  b.lines = {
      "NATS to " + options_.servers + ": " + v(n.published) +
          " frames published, " + v(b.dropped) +
          " not (too large, refused by libnats, after stop), " +
          v(n.delivered) + " answers delivered",
      "  " + v(n.received) + " messages on the inbox: " + v(n.forged) +
          " forged (without a reply token of this host), " +
          v(n.unmatched) + " matching no call, " + v(n.no_responders) +
          " no responders to calls, " + v(n.registration_no_responders) +
          " to registrations",
      RejectedFramesText(b.wire),
      "  NATS: " + notes,
  };
  b.result_note = "; transport: " + notes;
  return b;
}

NatsPipeCounters NatsPipe::counters() const {
  NatsPipeCounters c = counts_;
  // Stop destroys the subscriptions only once no reader that saw the pipe
  // running is left (seq_cst: a reader that saw it running counted itself
  // before Stop looks).
  ++readers_;
  const bool live = !send_.stopped();
  for (const auto& link : links_) {
    NatsPipeCounters own = link->counts;
    if (live) {
      int64_t dropped = 0;
      for (natsSubscription* sub : link->subscriptions) {
        int64_t d = 0;
        if (natsSubscription_GetDropped(sub, &d) == NATS_OK) dropped += d;
      }
      own.slow_consumer_dropped.store(dropped);
    }
    AddLinkRows(own, &c);
  }
  --readers_;
  return c;
}

}  // namespace kvxhost
