#include "transport/nats/nats_pipe.h"

#include <openssl/crypto.h>

#include <algorithm>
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

// The bus's own rows of the books, in the order of the JSON output.
std::vector<BooksRow> OwnRows(const NatsPipeCounters& n) {
  return {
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

NatsPipe::NatsPipe(HostMsgFactory* factory, const NatsOptions& options,
                   FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      request_subject_(RequestSubject(options)),
      registration_subject_(RegistrationSubject(options)),
      queue_(static_cast<size_t>(std::max(1, options.send_queue)),
             std::chrono::milliseconds(options.send_timeout_ms)),
      events_({&counts_.disconnects, &counts_.reconnects,
               &counts_.permission_errors, &counts_.other_errors,
               &counts_.slow_consumer_events},
              [this](const std::string& line) { Say(line); }, "client",
              [this](natsConnection* nc) { ResendRegistrations(nc); }) {}

NatsPipe::~NatsPipe() { Stop(); }

void NatsPipe::Say(const std::string& line) {
  if (report_ == nullptr) return;
  std::fprintf(report_, "transport: %s\n", line.c_str());
  std::fflush(report_);
}

bool NatsPipe::Open(std::string* error) {
  inbox_ = options_.inbox.empty() ? RandomInboxToken() : options_.inbox;
  base_ = InboxBase(options_, inbox_);
  std::string token;
  if (!ReplyToken(&token)) {
    *error = "cannot make the reply subjects' secret token: the random "
             "generator failed";
    return false;
  }
  reply_base_ = base_ + "." + token;
  registration_reply_ = reply_base_ + ".reg";
  Say("connecting to " + options_.servers);
  connection_ = ConnectNats(options_, events_.callbacks(), error);
  if (connection_ == nullptr) {
    events_.NoConnection();
    return false;
  }
  max_payload_ = natsConnection_GetMaxPayload(connection_);
  counts_.max_payload.store(max_payload_);
  const std::string subject = base_ + ".>";
  natsStatus s = natsConnection_Subscribe(&subscription_, connection_,
                                          subject.c_str(),
                                          &NatsPipe::OnMessage, this);
  if (s == NATS_OK) {
    s = natsSubscription_SetPendingLimits(subscription_,
                                          options_.pending_msgs_limit,
                                          options_.pending_bytes_limit);
  }
  if (s == NATS_OK) s = events_.Watch(subscription_);
  if (s != NATS_OK) {
    *error = "cannot subscribe to " + subject + ": " + NatsErrorText(s);
    return false;
  }
  if (!CheckRefusals(error)) return false;
  publisher_ = std::thread([this] { Publish(); });
  char url[256] = "";
  natsConnection_GetConnectedUrl(connection_, url, sizeof url);
  Say(std::string("connected to ") + url + "; answers to " + subject +
      " (max_payload " + std::to_string(max_payload_) + ")");
  return true;
}

bool NatsPipe::CheckRefusals(std::string* error) {
  if (connection_ != nullptr && !send_.stopped()) {
    // The server answers a refused subscription or publish before the
    // PONG of this flush; libnats records it as the connection's last
    // error. Requires: no publish runs meanwhile (none could be refused
    // while the text is read).
    natsConnection_FlushTimeout(connection_, options_.connect_timeout_ms);
    RecordRefusal();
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
  events_.Stopping();
  // What is still queued is not delivered: the publisher drops it.
  queue_.Close();
  if (publisher_.joinable()) publisher_.join();
  if (subscription_ != nullptr) {
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK) {
      counts_.slow_consumer_dropped.store(dropped);
    }
    natsSubscription_Unsubscribe(subscription_);
  }
  if (connection_ != nullptr) {
    natsConnection_Close(connection_);
    // The subscription's delivery thread and the connection's callbacks
    // end before the pipe may go.
    events_.WaitDone(subscription_ != nullptr ? 1 : 0, kCloseWait);
  }
  // Closed, the connection reads no more: its last error stays put.
  if (connection_ != nullptr && counts_.permission_errors > 0) RecordRefusal();
  while (readers_.load() != 0) std::this_thread::yield();
  if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
  subscription_ = nullptr;
  connection_ = nullptr;
}

// The transport's part of the shared opening (host_send.h): the entry is
// the component's number (null: none, or no connection).
struct NatsPipe::Steps {
  NatsPipe* pipe;
  IMessageService* sender;
  std::string* frame;
  uint32_t number = ComponentTable::kNone;

  // Joins components_: never under the pipe's mutex (its lock order).
  uint32_t* Find(IMessageService* component) KVXH_EXCLUDES(pipe->mutex_) {
    number = pipe->components_.Index(component);
    pipe->counts_.components.store(pipe->components_.size());
    if (pipe->connection_ == nullptr || number == ComponentTable::kNone) {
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

int32_t NatsPipe::Enqueue(uint32_t component, IMessageService* sender,
                          std::string* frame, const RequestKind& kind) {
  if (static_cast<int64_t>(frame->size()) > max_payload_) {
    ++counts_.too_large;
    send_.NotDelivered(sender, kind.packet_id, kind.mode);
    return -1;
  }
  // The reply subject names the component and the call, so that an
  // answer, or the server's "no responders", finds its way back alone.
  // kMaxSubjectSize bounds it (CheckNatsOptions), so it is never cut.
  char reply[NatsOutgoing::kMaxReply];
  const bool answered = !kind.registration && ExpectsAnswer(kind.mode);
  if (answered) {
    std::snprintf(reply, sizeof reply, "%s.%u.%d.%d", reply_base_.c_str(),
                  component, kind.packet_id, kind.mode);
  }
  // While the connection is lost, a request would only wait for a server
  // its caller may never see: not delivered, at once. (The registrations
  // are published again after the reconnection.)
  if (!Connected()) {
    ++counts_.not_connected;
    if (!kind.registration) {
      send_.NotDelivered(sender, kind.packet_id, kind.mode);
    }
    return -1;
  }
  // The publisher thread writes it; this caller never waits on the socket.
  Counter* refused = nullptr;
  switch (queue_.Push(frame, answered ? reply : nullptr, kind.registration,
                      sender, kind.packet_id, kind.mode)) {
    case NatsSendQueue::PushResult::kQueued:
      return 0;
    case NatsSendQueue::PushResult::kFull:
      refused = &counts_.queue_full;
      break;
    case NatsSendQueue::PushResult::kStalled:
      refused = &counts_.publisher_stalled;
      break;
    case NatsSendQueue::PushResult::kClosed:
      refused = &counts_.refused;
      break;
  }
  ++*refused;
  if (!kind.registration) send_.NotDelivered(sender, kind.packet_id, kind.mode);
  return -1;
}

void NatsPipe::Publish() {
  NatsOutgoing batch[kPublishBatch];
  for (NatsOutgoing& out : batch) {
    out.frame.reserve(NatsSendQueue::kWarmFrameBytes);
  }
  for (;;) {
    const size_t n = queue_.Take(batch, kPublishBatch);
    if (n == 0) return;  // closed and empty
    for (size_t i = 0; i < n; ++i) PublishOne(batch[i]);
  }
}

void NatsPipe::PublishOne(const NatsOutgoing& out) {
  const auto wait = std::chrono::milliseconds(options_.send_timeout_ms);
  const auto start = std::chrono::steady_clock::now();
  const bool registration = out.registration;
  // A frame its caller has likely given up on, or that libnats could only
  // buffer for a connection that is not there, is not sent: a request
  // delivered long after its call ended is work for nothing, and the
  // registrations go again after the reconnection.
  Counter* dropped = nullptr;
  if (send_.stopped()) {
    dropped = &counts_.refused;
  } else if (start - out.queued > wait) {
    dropped = &counts_.stale_in_queue;
  } else if (!Connected() ||
             natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) {
    dropped = &counts_.not_connected;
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
    s = PublishRegistration(connection_, out.frame);
  } else if (out.reply[0] != '\0') {
    s = natsConnection_PublishRequest(connection_, request_subject_.c_str(),
                                      out.reply, out.frame.data(), size);
  } else {
    s = natsConnection_Publish(connection_, request_subject_.c_str(),
                               out.frame.data(), size);
  }
  if (std::chrono::steady_clock::now() - start > wait) ++counts_.slow_writes;
  if (s != NATS_OK) {
    ++counts_.publish_failures;
    if (!registration) {
      send_.NotDelivered(out.component, out.packet_id, out.mode);
    }
    return;
  }
  ++counts_.published;
  counts_.bytes_published += size;
}

void NatsPipe::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg,
                         void* closure) {
  static_cast<NatsPipe*>(closure)->Receive(msg);
  natsMsg_Destroy(msg);
}

void NatsPipe::Receive(natsMsg* msg) {
  ++counts_.received;
  const char* subject = natsMsg_GetSubject(msg);
  if (!CarriesToken(subject)) {
    // Not on a reply subject this connection gave out: whoever sent it
    // could not have been asked by this host (a peer replaying a guessed
    // subject, or a deputy answering another host's forged request).
    ++counts_.forged;
    return;
  }
  if (registration_reply_ == subject) {
    // The server's word on a registration: nobody subscribes to the
    // registration subject, so nobody serves the name. Nothing else may
    // come here (a service never answers a registration).
    if (natsMsg_IsNoResponders(msg)) {
      ++counts_.registration_no_responders;
      unserved_.store(true);
    } else {
      ++counts_.unmatched;
    }
    return;
  }
  ReplyTarget target;
  IMessageService* component = nullptr;
  if (!ParseReplySubject(subject, reply_base_, &target) ||
      (component = components_.At(target.component)) == nullptr ||
      !ExpectsAnswer(target.mode)) {
    ++counts_.unmatched;
    return;
  }
  if (natsMsg_IsNoResponders(msg)) {
    ++counts_.no_responders;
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
    ++counts_.unmatched;
    answer->Release();
    return;
  }
  ++counts_.delivered;
  // Ownership: the answer is the component's from here on.
  component->HandleMessage(answer, this);
}

bool NatsPipe::CarriesToken(const char* subject) const {
  // <base>.<token>.: the comparison of the token takes the same time
  // whatever its first differing byte.
  const size_t base = base_.size();
  const size_t size = reply_base_.size();
  if (subject == nullptr || std::strncmp(subject, base_.c_str(), base) != 0 ||
      std::strlen(subject) <= size || subject[size] != '.') {
    return false;
  }
  return CRYPTO_memcmp(subject + base, reply_base_.data() + base,
                       size - base) == 0;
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
  counts_.registrations_resent += PublishRegistrations(nc);
}

bool NatsPipe::WaitServed(std::string* error) {
  if (connection_ == nullptr || send_.stopped()) return true;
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
    natsConnection_FlushTimeout(connection_, 1000);
    const auto settle = Clock::now() + std::chrono::milliseconds(200);
    int msgs = 0;
    while (Clock::now() < settle &&
           natsSubscription_GetPending(subscription_, &msgs, nullptr) ==
               NATS_OK &&
           msgs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!unserved_.exchange(false)) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PublishRegistrations(connection_);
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

void NatsPipe::RecordRefusal() {
  const char* text = nullptr;
  const natsStatus last = natsConnection_GetLastError(connection_, &text);
  MutexLock guard(&mutex_);
  if (!refusal_.empty()) return;
  if (last == NATS_NOT_PERMITTED && text != nullptr && *text != '\0') {
    refusal_ = text;
  } else if (counts_.permission_errors > 0) {
    refusal_ = "permissions violation";
  }
}

std::string NatsPipe::registered_key() const {
  MutexLock guard(&mutex_);
  return key_;
}

bool NatsPipe::WaitConnected(int, bool) {
  return connection_ != nullptr && !send_.stopped();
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
  b.connects = 1 + n.reconnects;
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
          " forged (without this connection's reply token), " +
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
  // Stop destroys the subscription only once no reader that saw the pipe
  // running is left (seq_cst: a reader that saw it running counted itself
  // before Stop looks).
  ++readers_;
  if (!send_.stopped() && subscription_ != nullptr) {
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK) {
      c.slow_consumer_dropped.store(dropped);
    }
  }
  --readers_;
  return c;
}

}  // namespace kvxhost
