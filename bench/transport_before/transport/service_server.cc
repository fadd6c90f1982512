/*
 * Receives request frames on a ROUTER socket, hands the decoded messages to a stage and sends the
 * answers back to the peers that asked. OnFrame passes a request to the stage together with its
 * peer's Route; the stage answers through that Route, which calls SendAnswer to encode the message
 * and queue the frame on the socket loop. A set share of the answers is damaged on purpose, to
 * give the host bad frames to cope with. Open starts the flow, and Stop ends the stage before the
 * loop.
 */
#include "transport/service_server.h"

#include "objects/pipe_member.h"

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
// whose request it answers.
class ServiceServer::Route final : public PipeMember {
 public:
  Route(ServiceServer* server, std::string peer)
      : server_(server), peer_(std::move(peer)) {}

  // Ownership: takes the answer over.
  int32_t HandleMessage(ESBMessage* message, IMessageService*) override {
    // A null answer is ignored. The cast is unchecked, so whatever reaches a Route must be a
    // HostMessage.
    if (message != nullptr) {
      server_->SendAnswer(peer_, static_cast<HostMessage*>(message));
    }
    return 0;
  }
  const char* GetName() override { return "route"; }

 private:
  ServiceServer* const server_;
  const std::string peer_;
};

ServiceServer::ServiceServer(HostMsgFactory* factory,
                             const ServiceServerOptions& options)
    : factory_(factory),
      options_(options),
      stage_(factory, options.stage),
      garbage_(options.garbage_percent) {}

ServiceServer::~ServiceServer() { Stop(); }

// Returns false with a reason in error if the socket cannot be made or bound. Binding comes before
// Start, so a failed bind leaves no loop running. The handlers capture this, which is why the
// destructor calls Stop.
bool ServiceServer::Open(std::string* bound, std::string* error) {
  try {
    loop_ = std::make_unique<SocketLoop>(&context_, zmq::socket_type::router,
                                         options_.socket);
  } catch (const std::exception& e) {
    *error = std::string("cannot make the ROUTER socket: ") + e.what();
    return false;
  }
  if (!loop_->Bind(options_.endpoint, bound, error)) return false;
  loop_->Start([this](SocketLoop::Parts& parts) { OnFrame(parts); },
               [this](uint16_t event, const std::string& addr) {
                 OnEvent(event, addr);
               });
  return true;
}

void ServiceServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopped_.exchange(true)) return;
  // Workers first: they answer through the socket's queue, which refuses
  // (and counts) once it stops.
  stage_.Stop();
  // There is no loop if Open was never called or could not make the socket.
  if (loop_) loop_->Stop();
}

void ServiceServer::OnFrame(SocketLoop::Parts& parts) {
  counts_.frames.fetch_add(1);
  // ROUTER puts the peer's identity in front, so a request sent as one frame arrives as two parts.
  // Any other count is dropped unanswered.
  if (parts.size() != 2) {
    counts_.multipart.fetch_add(1);
    return;
  }
  HostMessage* request = nullptr;
  const WireStatus status =
      decoder_.Decode(parts[1].data(), parts[1].size(), factory_, &request);
  // A frame that does not decode gets no answer; it already counts in frames.
  if (status != WireStatus::kOk) {
    if (status == WireStatus::kNoMessage) counts_.no_message.fetch_add(1);
    return;
  }
  std::string peer = parts[0].to_string();
  // A peer's first request creates its Route and later ones reuse it. The stage gets a raw
  // pointer, which stays valid as the map grows because the Route is held by unique_ptr.
  auto found = routes_.find(peer);
  if (found == routes_.end()) {
    counts_.peers.fetch_add(1);
    auto route = std::make_unique<Route>(this, peer);
    found = routes_.emplace(std::move(peer), std::move(route)).first;
  }
  // fetch_add returns the old value, so n is this request's number from 1. With report_every at
  // 1000, lines appear at 1000, 2000 and so on.
  const int64_t n = counts_.requests.fetch_add(1) + 1;
  // Ownership: the request is the stage's from here on.
  stage_.HandleMessage(request, found->second.get());
  if (options_.report != nullptr && options_.report_every > 0 &&
      n % options_.report_every == 0) {
    std::fprintf(options_.report, "requests: %lld\n",
                 static_cast<long long>(n));
    std::fflush(options_.report);
  }
}

void ServiceServer::OnEvent(uint16_t event, const std::string& addr) {
  if (options_.report == nullptr) return;
  // This event comes after the security handshake, so a peer that fails it is not reported as
  // connected.
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    std::fprintf(options_.report, "peer connected on %s\n", addr.c_str());
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    std::fprintf(options_.report, "peer disconnected from %s\n",
                 addr.c_str());
  } else {
    return;
  }
  std::fflush(options_.report);
}

// Sets kind only when it returns true. The lock covers the credit and the next kind, since several
// workers may answer at once. At 25 percent an answer earns 250000 of the 1000000 needed, so every
// fourth is picked, and the kinds take turns.
bool ServiceServer::NextIsGarbage(GarbageKind* kind) {
  if (garbage_.never()) return false;  // the share itself is constant
  std::lock_guard<std::mutex> guard(garbage_mutex_);
  if (!garbage_.Pick()) return false;
  *kind = static_cast<GarbageKind>(garbage_next_);
  garbage_next_ = (garbage_next_ + 1) % static_cast<int>(GarbageKind::kCount);
  return true;
}

void ServiceServer::SendAnswer(const std::string& peer, HostMessage* answer) {
  std::string frame;
  const WireStatus encoded = EncodeMessage(*answer, &frame);
  // The answer is owned here and no longer needed once encoded, so it is released before the
  // status check, which covers both outcomes.
  answer->Release();
  if (encoded != WireStatus::kOk) {
    counts_.encode_failures.fetch_add(1);
    return;
  }
  SocketLoop::Parts parts;
  parts.emplace_back(peer.data(), peer.size());
  GarbageKind kind = GarbageKind::kCount;
  if (NextIsGarbage(&kind)) {
    switch (kind) {
      case GarbageKind::kTruncated:
        frame.resize(frame.size() / 2);
        break;
      case GarbageKind::kBadMagic:
        frame[0] = 'X';
        break;
      case GarbageKind::kUnknownVersion:
        frame[2] = static_cast<char>(kWireVersion + 1);
        break;
      case GarbageKind::kTrailingBytes:
        frame.append(2, '\0');
        break;
      case GarbageKind::kFrameTooLarge:
        frame.assign(kWireMaxFrameSize + 64, 'K');
        break;
      case GarbageKind::kMultipart:
        // With the append after the switch the body goes out twice: three parts counting the
        // identity, two as the peer sees it.
        parts.emplace_back(frame.data(), frame.size());
        break;
      case GarbageKind::kCount:
        break;
    }
    counts_.garbage[static_cast<size_t>(kind)].fetch_add(1);
    counts_.garbage_total.fetch_add(1);
  } else {
    // Counts intact answers before they are queued, so one that Post refuses shows up in both
    // answers and refused.
    counts_.answers.fetch_add(1);
  }
  parts.emplace_back(frame.data(), frame.size());
  if (loop_ == nullptr || !loop_->Post(std::move(parts))) {
    counts_.refused.fetch_add(1);
  }
}

// The values are loaded one by one, so under traffic they may not add up exactly. The socket's own
// counters are filled in only once a loop exists.
ServiceServerCounters ServiceServer::counters() const {
  ServiceServerCounters c;
  c.frames = counts_.frames.load();
  c.multipart = counts_.multipart.load();
  c.requests = counts_.requests.load();
  c.no_message = counts_.no_message.load();
  c.answers = counts_.answers.load();
  c.encode_failures = counts_.encode_failures.load();
  c.refused = counts_.refused.load();
  for (size_t i = 0; i < c.garbage.size(); ++i) {
    c.garbage[i] = counts_.garbage[i].load();
  }
  c.garbage_total = counts_.garbage_total.load();
  c.peers = counts_.peers.load();
  if (loop_) c.socket = loop_->counters();
  return c;
}

}  // namespace kvxhost
