#include "transport/nats/nats_pipe.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "commagent/message_fields.h"

namespace kvxhost {

namespace {

// How long Stop waits for libnats to confirm that no callback of the pipe
// runs any more.
constexpr std::chrono::milliseconds kCloseWait{5000};

}  // namespace

NatsPipe::NatsPipe(HostMsgFactory* factory, const NatsOptions& options,
                   FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      request_subject_(RequestSubject(options)),
      registration_subject_(RegistrationSubject(options)),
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
  natsStatus s = NATS_OK;
  const int size = static_cast<int>(frame.size());
  if (kind.registration) {
    s = natsConnection_Publish(connection_, registration_subject_.c_str(),
                               frame.data(), size);
  } else if (ExpectsAnswer(kind.mode)) {
    // The reply subject names the component and the call, so that an
    // answer, or the server's "no responders", finds its way back alone.
    // kMaxSubjectSize bounds it (CheckNatsOptions), so it is never cut.
    char reply[kMaxSubjectSize + 1];
    std::snprintf(reply, sizeof reply, "%s.%u.%d.%d", reply_base_.c_str(),
                  component, kind.packet_id, kind.mode);
    s = natsConnection_PublishRequest(connection_, request_subject_.c_str(),
                                      reply, frame.data(), size);
  } else {
    s = natsConnection_Publish(connection_, request_subject_.c_str(),
                               frame.data(), size);
  }
  if (s != NATS_OK) {
    ++counts_.publish_failures;
    if (!kind.registration) NotDelivered(sender, kind.packet_id, kind.mode);
    return -1;
  }
  ++counts_.published;
  counts_.bytes_published += size;
  return 0;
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

void NatsPipe::ResendRegistrations(natsConnection* nc) {
  std::map<uint32_t, std::string> again;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    again = registrations_;
  }
  for (const auto& entry : again) {
    if (natsConnection_Publish(nc, registration_subject_.c_str(),
                               entry.second.data(),
                               static_cast<int>(entry.second.size())) ==
        NATS_OK) {
      ++counts_.registrations_resent;
    }
  }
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
