#include "transport/nats/nats_pipe.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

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
  if (connection_ != nullptr && !send_.stopped()) {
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
  if (send_.MarkStopped()) return;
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
  natsSubscription* subscription = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::swap(subscription, subscription_);
  }
  if (subscription != nullptr) natsSubscription_Destroy(subscription);
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
  connection_ = nullptr;
}

// The transport's part of the shared opening (host_send.h): the entry is
// the component's number, plus one (null: none).
struct NatsPipe::Steps {
  NatsPipe* pipe;
  IMessageService* sender;
  std::string& frame;

  uint32_t* Find(IMessageService* component) {
    number = pipe->components_.Index(component);
    pipe->counts_.components.store(pipe->components_.size());
    if (pipe->connection_ == nullptr || number == ComponentTable::kNone) {
      return nullptr;
    }
    return &number;
  }
  bool Encode(const HostMessage& m) {
    frame.clear();
    return EncodeMessage(m, &frame) == WireStatus::kOk;
  }
  void Keep(uint32_t*, const HostMessage& m) {
    std::lock_guard<std::mutex> guard(pipe->mutex_);
    pipe->key_ = m.TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY);
    pipe->registrations_[number] = frame;
  }
  int32_t Send(uint32_t*, const RequestKind& kind) {
    return pipe->Publish(number, sender, frame, kind);
  }

  uint32_t number = ComponentTable::kNone;
};

int32_t NatsPipe::HandleMessage(ESBMessage* message, IMessageService* sender) {
  thread_local std::string frame;
  Steps steps{this, sender, frame};
  return send_.Open(message, sender, steps);
}

int32_t NatsPipe::Publish(uint32_t component, IMessageService* sender,
                          const std::string& frame, const RequestKind& kind) {
  using namespace commagent;
  if (static_cast<int64_t>(frame.size()) > max_payload_) {
    ++counts_.too_large;
    send_.NotDelivered(sender, kind.packet_id, kind.mode);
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
    if (!kind.registration) {
      send_.NotDelivered(sender, kind.packet_id, kind.mode);
    }
    return -1;
  }
  ++counts_.published;
  counts_.bytes_published += size;
  return 0;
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

bool NatsPipe::WaitConnected(int, bool) {
  return connection_ != nullptr && !send_.stopped();
}

std::string NatsPipe::NotConnectedLine(int) const {
  return "not connected to " + options_.servers;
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
  b.endpoints = static_cast<int64_t>(SplitList(options_.servers).size());
  b.components = n.components;
  b.dropped = n.refused + n.too_large + n.publish_failures;
  b.wire = wire();
  b.registered_key = registered_key();
  b.own_text = {{"servers", options_.servers}, {"inbox", inbox_}};
  b.own = {
      {"max_payload", n.max_payload},
      {"published", n.published},
      {"bytes_published", n.bytes_published},
      {"too_large", n.too_large},
      {"publish_failures", n.publish_failures},
      {"no_responders", n.no_responders},
      {"forged", n.forged},
      {"unmatched", n.unmatched},
      {"reconnects", n.reconnects},
      {"registrations_resent", n.registrations_resent},
      {"slow_consumer_dropped", n.slow_consumer_dropped},
      {"slow_consumer_events", n.slow_consumer_events},
      {"permission_errors", n.permission_errors},
      {"other_errors", n.other_errors},
  };
  // The bus's counts by reason, for the table and the result line.
  char line[512];
  std::snprintf(line, sizeof line,
                "no_responders=%lld disconnects=%lld reconnects=%lld "
                "slow_consumer_dropped=%lld rejected=%lld forged=%lld "
                "unmatched=%lld too_large=%lld publish_failures=%lld "
                "permission_errors=%lld",
                static_cast<long long>(n.no_responders),
                static_cast<long long>(n.disconnects),
                static_cast<long long>(n.reconnects),
                static_cast<long long>(n.slow_consumer_dropped),
                static_cast<long long>(b.wire.rejected()),
                static_cast<long long>(n.forged),
                static_cast<long long>(n.unmatched),
                static_cast<long long>(n.too_large),
                static_cast<long long>(n.publish_failures),
                static_cast<long long>(n.permission_errors));
  b.lines = {std::string("  NATS: ") + line};
  b.result_note = std::string("; transport: ") + line;
  return b;
}

NatsPipeCounters NatsPipe::counters() const {
  NatsPipeCounters c = counts_;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!send_.stopped() && subscription_ != nullptr) {
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK) {
      c.slow_consumer_dropped.store(dropped);
    }
  }
  return c;
}

}  // namespace kvxhost
