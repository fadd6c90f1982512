#include "transport/zmq/service_server.h"

#include <sys/stat.h>

#include <unordered_map>

#include "commagent/message_fields.h"
#include "objects/pipe_member.h"
#include "objects/printable.h"

namespace kvxhost {

const char* GarbageKindName(GarbageKind kind) {
  switch (kind) {
    case GarbageKind::kTruncated: return "truncated";
    case GarbageKind::kBadMagic: return "bad_magic";
    case GarbageKind::kUnknownVersion: return "unknown_version";
    case GarbageKind::kTrailingBytes: return "trailing_bytes";
    case GarbageKind::kFrameTooLarge: return "frame_too_large";
    case GarbageKind::kMultipart: return "multipart";
    case GarbageKind::kCount: break;
  }
  return "unknown";
}

// The sender the stage answers through: sends the answer back to the peer
// whose request it answers. It lives in the budget's entry of its peer, so
// it exists while the peer has something in flight.
class ServiceServer::Route final : public PipeMember, public PeerTenant {
 public:
  Route(ServiceServer* server, PeerBudget::Peer* peer)
      : server_(server), peer_(peer) {}

  // Ownership: takes the answer over. The route may be destroyed by the
  // time this returns (the answer's charge was its peer's last).
  int32_t HandleMessage(ESBMessage* message, IMessageService*) override {
    if (message != nullptr) {
      server_->SendAnswer(this, static_cast<HostMessage*>(message));
    }
    return 0;
  }
  const char* GetName() override { return "route"; }

  PeerBudget::Peer* peer() const { return peer_; }

  // The charge of a request queued for an answer, by its packet id, which
  // the answer carries back. Called before the request is handed over.
  void Expect(int32_t packet_id, int64_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.emplace(packet_id, bytes);
  }
  // Takes the charge of one request with this id back. When `bytes` is not
  // negative, exactly one of that size (the request was not queued after
  // all); otherwise any (the answer's id may be shared by several
  // requests, and the sum is what the books hold). Returns its bytes, or
  // -1 when none is pending.
  int64_t Take(int32_t packet_id, int64_t bytes = -1) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto range = pending_.equal_range(packet_id);
    for (auto it = range.first; it != range.second; ++it) {
      if (bytes < 0 || it->second == bytes) {
        const int64_t taken = it->second;
        pending_.erase(it);
        return taken;
      }
    }
    return -1;
  }

 private:
  ServiceServer* const server_;
  PeerBudget::Peer* const peer_;
  // Guarded by mutex_: requests of this peer waiting for their answer.
  std::mutex mutex_;
  std::unordered_multimap<int32_t, int64_t> pending_;
};

// The bytes of one answer on their way, and the charge they hold. libzmq
// owns it from the send on and calls FreeAnswer once it is written, dropped
// or its connection gone, on whichever thread lets it go last.
struct ServiceServer::AnswerFrame {
  PeerBudget* budget;
  PeerBudget::Peer* peer;
  int64_t charge;
  std::string bytes;
};

void ServiceServer::FreeAnswer(void* /*data*/, void* hint) {
  AnswerFrame* frame = static_cast<AnswerFrame*>(hint);
  frame->budget->Refund(frame->peer, frame->charge);
  delete frame;
}

ServiceServer::ServiceServer(HostMsgFactory* factory,
                             const ServiceServerOptions& options)
    : factory_(factory),
      options_(options),
      budget_(options.budget,
              [this](PeerBudget::Peer* peer) -> std::unique_ptr<PeerTenant> {
                return std::make_unique<Route>(this, peer);
              }),
      ipc_(options.endpoint, options.allow_shared_ipc),
      stage_(factory, options.stage),
      garbage_(options.garbage_percent) {}

ServiceServer::~ServiceServer() { Stop(); }

void ServiceServer::Log(std::string line, LineLogger::Kind kind) {
  if (options_.log != nullptr) options_.log->Log(std::move(line), kind);
}

bool ServiceServer::Open(std::string* bound, std::string* error) {
  if (options_.socket.curve.enabled()) {
    if (options_.admitted.empty()) {
      *error = "CURVE without an allow-list of host keys would admit no one";
      return false;
    }
    // Before the socket binds: libzmq lets CURVE clients in unasked while
    // no handler is bound.
    zap_ = std::make_unique<ZapHandler>(&context_, options_.admitted);
    if (options_.verbose) {
      zap_->set_on_refused([this](const std::string& address) {
        Log("refused a host whose key is not admitted, from " +
                Printable(address),
            LineLogger::kPeer);
      });
    }
    if (!zap_->Start(error)) return false;
  }
  if (!ipc_.Prepare(error)) return false;
  try {
    loop_ = std::make_unique<SocketLoop>(&context_, zmq::socket_type::router,
                                         options_.socket);
  } catch (const std::exception& e) {
    *error = std::string("cannot make the ROUTER socket: ") + e.what();
    return false;
  }
  {
    // An ipc socket is made 0600 from the start, not only by the chmod.
    std::unique_ptr<ScopedUmask> umask;
    if (!ipc_.path().empty()) umask = std::make_unique<ScopedUmask>(0077);
    if (!loop_->Bind(options_.endpoint, bound, error)) return false;
  }
  if (!ipc_.Bound(error)) return false;
  loop_->Start([this](SocketLoop::Parts& parts) { OnFrame(parts); },
               [this](uint16_t event, const std::string& addr) {
                 OnEvent(event, addr);
               },
               [this](const Outgoing& message, int /*error_number*/) {
                 OnDropped(message.parts[0]);
               });
  return true;
}

void ServiceServer::Stop() {
  if (stopped_.exchange(true)) return;
  // Workers first: they answer through the socket's queue, which refuses
  // (and counts) once it stops.
  stage_.Stop();
  if (loop_) loop_->Stop();
  if (zap_) zap_->Stop();
  ipc_.Remove();
}

void ServiceServer::OnFrame(SocketLoop::Parts& parts) {
  ++counts_.frames;
  if (parts.size() != 2) {
    ++counts_.multipart;
    return;
  }
  const std::string peer_id = parts[0].to_string();
  const int64_t charge = static_cast<int64_t>(parts[1].size()) + kRequestCost;
  // Under CURVE the ZAP handler named the client by its key (the message's
  // User-Id): one key's connections share one account. Without keys, none.
  const char* key = zmq_msg_gets(parts[1].handle(), "User-Id");
  BudgetVerdict verdict = BudgetVerdict::kAdmitted;
  PeerBudget::Peer* peer = budget_.Charge(
      peer_id, key != nullptr ? std::string(key) : std::string(), charge,
      &verdict);
  if (peer == nullptr) return;  // refused and counted by the budget
  HostMessage* request = nullptr;
  const WireStatus status =
      decoder_.Decode(parts[1].data(), parts[1].size(), factory_, &request);
  if (status != WireStatus::kOk) {
    if (status == WireStatus::kNoMessage) ++counts_.no_message;
    budget_.Refund(peer, charge);
    return;
  }
  using namespace commagent;
  const HostItem* mode = request->FindItem(TAG_CALL_MODE);
  if ((mode == nullptr || !mode->HasInt(IDX_CALL_MODE)) &&
      request->FindItem(TAG_ROUTE) != nullptr) {
    ++counts_.registrations;
    if (options_.verbose) {
      Log("registration from \"" +
              Printable(request->TextAt(TAG_ROUTE, IDX_ROUTE_NAME)) +
              "\", server key \"" +
              Printable(request->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY)) + "\"",
          LineLogger::kPeer);
    }
  }
  Route* route = static_cast<Route*>(peer->tenant.get());
  const int32_t packet_id = request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  route->Expect(packet_id, charge);
  // Bumped on the socket's thread only: this is the count it made.
  const int64_t n = (++counts_.requests).load();
  // Ownership: the request is the stage's from here on.
  if (!stage_.Submit(request, route)) {
    // Consumed or refused at once: no answer will take the charge over.
    route->Take(packet_id, charge);
    budget_.Refund(peer, charge);
  }
  if (options_.report_every > 0 && n % options_.report_every == 0) {
    Log("requests: " + std::to_string(n), LineLogger::kAlways);
  }
}

void ServiceServer::OnEvent(uint16_t event, const std::string& addr) {
  switch (event) {
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      if (options_.verbose) {
        Log("peer connected on " + Printable(addr), LineLogger::kPeer);
      }
      break;
    case ZMQ_EVENT_DISCONNECTED:
      if (options_.verbose) {
        Log("peer disconnected from " + Printable(addr), LineLogger::kPeer);
      }
      break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      ++counts_.handshake_failures;
      if (options_.verbose) {
        Log("a peer failed the handshake on " + Printable(addr),
            LineLogger::kPeer);
      }
      break;
    case ZMQ_EVENT_ACCEPT_FAILED:
      ++counts_.accept_failures;
      if (options_.verbose) {
        Log("accept failed on " + Printable(addr) +
                " (out of descriptors?)",
            LineLogger::kPeer);
      }
      break;
    default:
      break;
  }
}

void ServiceServer::OnDropped(const zmq::message_t& routing_id) {
  // The peer does not read (its queue is at the high-water mark) or is
  // gone: refuse its requests until what it has in flight drains.
  budget_.Block(routing_id.to_string());
}

bool ServiceServer::NextIsGarbage(GarbageKind* kind) {
  if (garbage_.never()) return false;  // the share itself is constant
  std::lock_guard<std::mutex> guard(garbage_mutex_);
  if (!garbage_.Pick()) return false;
  *kind = static_cast<GarbageKind>(garbage_next_);
  garbage_next_ = (garbage_next_ + 1) % static_cast<int>(GarbageKind::kCount);
  return true;
}

void ServiceServer::SendAnswer(Route* route, HostMessage* answer) {
  PeerBudget::Peer* const peer = route->peer();
  using namespace commagent;
  int64_t request_charge =
      route->Take(answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID));
  // Every answer's request was expected before the stage had it; a miss
  // would mean the books are wrong, and the charge stays as it is.
  if (request_charge < 0) request_charge = 0;
  auto* frame = new AnswerFrame{&budget_, peer, 0, std::string()};
  const WireStatus encoded = EncodeMessage(*answer, &frame->bytes);
  answer->Release();
  if (encoded != WireStatus::kOk) {
    ++counts_.encode_failures;
    delete frame;
    budget_.Refund(peer, request_charge);
    return;
  }
  SocketLoop::Parts parts;
  parts.emplace_back(peer->id.data(), peer->id.size());
  GarbageKind kind = GarbageKind::kCount;
  std::string& bytes = frame->bytes;
  if (NextIsGarbage(&kind)) {
    switch (kind) {
      case GarbageKind::kTruncated:
        bytes.resize(bytes.size() / 2);
        break;
      case GarbageKind::kBadMagic:
        bytes[0] = 'X';
        break;
      case GarbageKind::kUnknownVersion:
        bytes[2] = static_cast<char>(kWireVersion + 1);
        break;
      case GarbageKind::kTrailingBytes:
        bytes.append(2, '\0');
        break;
      case GarbageKind::kFrameTooLarge:
        bytes.assign(kWireMaxFrameSize + 64, 'K');
        break;
      case GarbageKind::kMultipart:
        parts.emplace_back(bytes.data(), bytes.size());
        break;
      case GarbageKind::kCount:
        break;
    }
    ++counts_.garbage[static_cast<size_t>(kind)];
    ++counts_.garbage_total;
  } else {
    ++counts_.answers;
  }
  // The request's charge becomes the answer's; it ends in FreeAnswer.
  const int64_t copies = kind == GarbageKind::kMultipart ? 2 : 1;
  frame->charge = static_cast<int64_t>(bytes.size()) * copies + kAnswerCost;
  budget_.Adjust(peer, frame->charge - request_charge);
  parts.emplace_back(bytes.data(), bytes.size(), &ServiceServer::FreeAnswer,
                     frame);
  // Whatever becomes of the parts (sent, refused, dropped), libzmq frees
  // the frame; route and peer may be gone from here on. On the socket's own
  // thread (an answer made at once) this sends at once.
  if (loop_ == nullptr || !loop_->Post(std::move(parts))) {
    ++counts_.refused;
  }
}

ServiceServerCounters ServiceServer::counters() const {
  ServiceServerCounters c = counts_;
  if (zap_) {
    c.zap_admitted = zap_->admitted();
    c.zap_refused = zap_->refused();
  }
  c.budget = budget_.counters();
  if (loop_) c.socket = loop_->counters();
  return c;
}

}  // namespace kvxhost
