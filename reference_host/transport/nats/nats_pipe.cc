#include "transport/nats/nats_pipe.h"

#include <openssl/crypto.h>

#include <algorithm>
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

}  // namespace

NatsPipe::NatsPipe(HostMsgFactory* factory, const NatsOptions& options,
                   FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      request_subject_(RequestSubject(options)),
      registration_subject_(RegistrationSubject(options)),
      queue_(static_cast<size_t>(std::max(1, options.send_queue))),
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
  if (connection_ != nullptr && !stopped_.load()) {
    // The server answers a refused subscription or publish before the
    // PONG of this flush; libnats records it as the connection's last
    // error. Requires: no publish runs meanwhile (none could be refused
    // while the text is read).
    natsConnection_FlushTimeout(connection_, options_.connect_timeout_ms);
    RecordRefusal();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (refusal_.empty()) return true;
  *error = "the server refused this client: " + refusal_ +
           " (the server's permissions must let a host publish to " +
           options_.subject_prefix + ".req.> and " + options_.subject_prefix +
           ".reg.> and subscribe to " + base_ + ".>)";
  return false;
}

void NatsPipe::Stop() {
  if (stopped_.exchange(true)) return;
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
  if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
  subscription_ = nullptr;
  connection_ = nullptr;
}

int32_t NatsPipe::HandleMessage(ESBMessage* message, IMessageService* sender) {
  if (message == nullptr) return 0;
  HostMessage* m = static_cast<HostMessage*>(message);
  const RequestKind kind = ClassifyRequest(*m);
  using namespace commagent;
  if (kind.registration) {
    ++counts_.registrations;
  } else {
    switch (kind.mode) {
      case CALL_SYNC: ++counts_.sync_requests; break;
      case CALL_ASYNC: ++counts_.async_requests; break;
      case CALL_ONEWAY: ++counts_.oneway_requests; break;
      default: ++counts_.other_requests; break;
    }
  }
  const uint32_t component = components_.Index(sender);
  counts_.components.store(components_.size());

  thread_local std::string frame;
  frame.clear();
  const WireStatus encoded = EncodeMessage(*m, &frame);
  if (encoded == WireStatus::kOk && kind.registration) {
    std::lock_guard<std::mutex> guard(mutex_);
    key_ = m->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY);
    if (component != ComponentTable::kNone) registrations_[component] = frame;
  }
  // The frame is what travels; the message ends here, sent or not.
  m->Release();
  const bool oneway = kind.mode == CALL_ONEWAY;
  if (encoded != WireStatus::kOk) {
    ++counts_.encode_failures;
    if (oneway) ++counts_.oneway_undelivered;
    return -1;
  }
  if (stopped_.load(std::memory_order_acquire) || connection_ == nullptr ||
      component == ComponentTable::kNone) {
    ++counts_.refused;
    if (oneway) ++counts_.oneway_undelivered;
    return -1;
  }
  if (static_cast<int64_t>(frame.size()) > max_payload_) {
    ++counts_.too_large;
    NotDelivered(sender, kind.packet_id, kind.mode);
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
  // The publisher thread writes it; this caller never waits on the socket.
  if (!queue_.Push(&frame, answered ? reply : nullptr, kind.registration,
                   sender, kind.packet_id, kind.mode)) {
    ++counts_.queue_full;
    if (!kind.registration) NotDelivered(sender, kind.packet_id, kind.mode);
    return -1;
  }
  return 0;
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
  if (stopped_.load(std::memory_order_acquire)) {
    dropped = &counts_.refused;
  } else if (start - out.queued > wait) {
    dropped = &counts_.stale_in_queue;
  } else if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) {
    dropped = &counts_.not_connected;
  }
  if (dropped != nullptr) {
    ++*dropped;
    if (!registration) NotDelivered(out.component, out.packet_id, out.mode);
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
    if (!registration) NotDelivered(out.component, out.packet_id, out.mode);
    return;
  }
  ++counts_.published;
  counts_.bytes_published += size;
}

void NatsPipe::NotDelivered(IMessageService* component, int32_t packet_id,
                            int32_t mode) {
  ++counts_.not_delivered;
  if (mode == commagent::CALL_ONEWAY) ++counts_.oneway_undelivered;
  if (options_.fail_fast == 0 || component == nullptr ||
      stopped_.load(std::memory_order_acquire)) {
    return;  // the caller waits for its timeout
  }
  HostMessage* answer = MakeNotDeliveredAnswer(factory_, packet_id, mode);
  if (answer == nullptr) return;
  ++counts_.fail_fast_answers;
  // Ownership: the answer is the component's from here on.
  component->HandleMessage(answer, this);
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
    NotDelivered(component, target.packet_id, target.mode);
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
    std::lock_guard<std::mutex> guard(mutex_);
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
  if (connection_ == nullptr || stopped_.load()) return true;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (registrations_.empty()) return true;  // nothing to ask with
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(options_.connect_timeout_ms);
  for (;;) {
    // The server sends its "no responders" before the PONG of this flush;
    // then the delivery thread hands it to Receive.
    natsConnection_FlushTimeout(connection_, 1000);
    const auto settle = Clock::now() + std::chrono::milliseconds(200);
    int msgs = 0;
    while (Clock::now() < settle &&
           natsSubscription_GetPending(subscription_, &msgs, nullptr) ==
               NATS_OK &&
           msgs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  std::lock_guard<std::mutex> guard(mutex_);
  if (!refusal_.empty()) return;
  if (last == NATS_NOT_PERMITTED && text != nullptr && *text != '\0') {
    refusal_ = text;
  } else if (counts_.permission_errors > 0) {
    refusal_ = "permissions violation";
  }
}

std::string NatsPipe::registered_key() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return key_;
}

NatsPipeCounters NatsPipe::counters() const {
  NatsPipeCounters c = counts_;
  if (!stopped_.load() && subscription_ != nullptr) {
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK) {
      c.slow_consumer_dropped.store(dropped);
    }
  }
  return c;
}

}  // namespace kvxhost
