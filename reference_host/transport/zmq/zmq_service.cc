#include "transport/zmq/zmq_service.h"

#include <sys/stat.h>


#include "commagent/message_fields.h"
#include "objects/pipe_member.h"
#include "objects/printable.h"
#include "transport/request_kind.h"

namespace kvxhost {

// The sender the stage answers through: sends the answer back to the peer
// whose request it answers. It lives in the budget's entry of its peer, so
// it exists while the peer has something in flight.
class ZmqService::Route final : public PipeMember, public PeerTenant {
 public:
  Route(ZmqService* server, PeerBudget::Peer* peer)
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

 private:
  ZmqService* const server_;
  PeerBudget::Peer* const peer_;
};

ZmqService::ZmqService(HostMsgFactory* factory,
                       const ZmqServiceOptions& options)
    : factory_(factory),
      options_(options),
      charges_(options.budget,
               [this](PeerBudget::Peer* peer) -> std::unique_ptr<PeerTenant> {
                 return std::make_unique<Route>(this, peer);
               }),
      ipc_(options.endpoint, options.allow_shared_ipc),
      stage_(factory, options.stage) {
  if (options.garbage_percent > 0) {
    garbage_ = std::make_unique<ZmqGarbage>(options.garbage_percent);
  }
  stage_.set_unanswered([this](IMessageService* sender, int32_t packet_id) {
    charges_.Unanswered(static_cast<Route*>(sender)->peer(), packet_id);
  });
}

ZmqService::~ZmqService() { Stop(); }

void ZmqService::Log(std::string line, LineLogger::Kind kind) {
  if (options_.log != nullptr) options_.log->Log(std::move(line), kind);
}

bool ZmqService::Open(std::string* bound, std::string* error) {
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
    loop_ = std::make_unique<ZmqSocketLoop>(&context_, zmq::socket_type::router,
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
  // Each turn ends the charges of the answers libzmq gave back meanwhile.
  loop_->set_on_turn([this] { return charges_.ReapOnSocketThread(); });
  loop_->Start([this](ZmqSocketLoop::Parts& parts) { OnFrame(parts); },
               [this](uint16_t event, const std::string& addr) {
                 OnEvent(event, addr);
               },
               [this](const Outgoing& message, int /*error_number*/) {
                 OnDropped(message.parts[0]);
               });
  return true;
}

void ZmqService::Stop() {
  if (stopped_.exchange(true)) return;
  // Workers first: they answer through the socket's queue, which refuses
  // (and counts) once it stops.
  stage_.Stop();
  if (loop_) loop_->Stop();
  if (zap_) zap_->Stop();
  ipc_.Remove();
}

void ZmqService::OnFrame(ZmqSocketLoop::Parts& parts) {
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
  PeerBudget::Peer* peer = charges_.Charge(peer_id, key, charge);
  if (peer == nullptr) return;  // refused and counted by the budget
  HostMessage* request = nullptr;
  const WireStatus status =
      decoder_.Decode(parts[1].data(), parts[1].size(), factory_, &request);
  if (status != WireStatus::kOk) {
    if (status == WireStatus::kNoMessage) ++counts_.no_message;
    charges_.End(peer, charge);
    return;
  }
  using namespace commagent;
  const RequestKind kind = ClassifyRequest(*request);
  if (kind.registration && request->FindItem(TAG_ROUTE) != nullptr) {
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
  // Bumped on the socket's thread only: this is the count it made.
  const int64_t n = (++counts_.requests).load();
  // Ownership: the request is the stage's from here on; its charge is the
  // HandIn's until Submit returns (zmq_charges.h).
  ZmqCharges::HandIn hand_in(&charges_, peer, kind.packet_id, charge);
  hand_in.Settle(stage_.Submit(request, route, &hand_in));
  if (options_.report_every > 0 && n % options_.report_every == 0) {
    Log("requests: " + std::to_string(n), LineLogger::kAlways);
  }
}

void ZmqService::OnEvent(uint16_t event, const std::string& addr) {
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

void ZmqService::OnDropped(const zmq::message_t& routing_id) {
  // The peer is gone (the socket keeps answers for a slow one): refuse its
  // requests until what it has in flight drains.
  charges_.Block(routing_id.to_string());
}

void ZmqService::SendAnswer(Route* route, HostMessage* answer) {
  PeerBudget::Peer* const peer = route->peer();
  using namespace commagent;
  ZmqCharges::Frame* const frame =
      charges_.Answer(peer, answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID));
  std::string* const bytes = ZmqCharges::bytes(frame);
  // Into the frame's bytes, which keep the capacity of earlier answers.
  const WireStatus encoded = EncodeMessage(*answer, bytes);
  answer->Release();
  if (encoded != WireStatus::kOk) {
    ++counts_.encode_failures;
    charges_.Drop(frame);
    return;
  }
  // [routing id, answer]: the id is short enough for libzmq to keep inside
  // its message, and the answer's bytes are lent to libzmq, not copied.
  Outgoing out;
  out.parts[out.count++].rebuild(peer->id.data(), peer->id.size());
  const GarbageKind spoiled = garbage_ != nullptr
                                  ? garbage_->Spoil(bytes, &out)
                                  : GarbageKind::kCount;
  if (spoiled == GarbageKind::kCount) {
    ++counts_.answers;
  } else {
    ++counts_.garbage[static_cast<size_t>(spoiled)];
    ++counts_.garbage_total;
  }
  // What the message holds beside the lent bytes (a spoiled copy of them).
  int64_t extra = 0;
  for (int i = 1; i < out.count; ++i) {
    extra += static_cast<int64_t>(out.parts[i].size());
  }
  charges_.Lend(frame, extra, &out.parts[out.count++]);
  // Whatever becomes of the parts (sent, waiting for a slow peer, dropped),
  // libzmq gives the bytes back; route and peer may be gone from here on.
  // On the socket's own thread (an answer made at once) this sends at once,
  // or keeps it in the peer's backlog.
  if (loop_ == nullptr || !loop_->Post(std::move(out))) {
    ++counts_.refused;
  }
}

ZmqServiceCounters ZmqService::counters() const {
  ZmqServiceCounters c = counts_;
  if (zap_) {
    c.zap_admitted = zap_->admitted();
    c.zap_refused = zap_->refused();
  }
  c.budget = charges_.counters();
  if (loop_) c.socket = loop_->counters();
  return c;
}

}  // namespace kvxhost
