#include "transport/zmq/zmq_service.h"

#include <sys/stat.h>


#include "commagent/message_fields.h"
#include "objects/pipe_member.h"
#include "objects/printable.h"
#include "transport/request_kind.h"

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

// The bytes of one answer on their way, and the charge they hold. libzmq
// owns it from the send on and calls FreeAnswer once it is written, dropped
// or its connection gone, on whichever thread lets it go last.
struct ZmqService::AnswerFrame {
  // Set by the thread that hands the frame to libzmq after its last access
  // to it, and read by FreeAnswer first: libzmq's own hand-over between
  // its threads is invisible to a thread sanitizer, and the pool hands the
  // frame on to another thread of ours.
  std::atomic<bool> lent{false};
  FramePool* pool = nullptr;
  PeerBudget* budget = nullptr;
  PeerBudget::Peer* peer = nullptr;
  int64_t charge = 0;
  std::string bytes;
  AnswerFrame* next = nullptr;  // in the pool's lists only
};

// The request the socket's thread is handing to the stage, while Submit
// runs. Only that thread touches it: it is reached through inline_, which
// is null on every other thread, so a worker's answer never takes it.
struct ZmqService::InlineRequest final : ServiceStage::QueuedNotice {
  InlineRequest(ZmqService* s, PeerBudget::Peer* p, int32_t id, int64_t c)
      : server(s), peer(p), packet_id(id), charge(c) {}
  // Handed to a worker: parked before the worker can have it.
  void OnQueued() override {
    server->budget_.Park(peer, packet_id, charge);
    parked = true;
  }
  // Whether `answer_peer`'s answer with `answer_id` is this request's, made
  // at once: then it takes the charge over (once).
  bool Take(const ZmqService* s, const PeerBudget::Peer* answer_peer,
            int32_t answer_id) {
    if (s != server || answer_peer != peer || answer_id != packet_id ||
        parked || taken) {
      return false;
    }
    taken = true;
    return true;
  }

  ZmqService* const server;
  PeerBudget::Peer* const peer;
  const int32_t packet_id;
  const int64_t charge;
  bool parked = false;  // its charge waits in the budget for a worker's answer
  bool taken = false;   // an answer made at once took its charge over
};

thread_local ZmqService::InlineRequest* ZmqService::inline_ = nullptr;

ZmqService::FramePool::~FramePool() {
  for (AnswerFrame* list : {returned_.load(std::memory_order_acquire), taken_}) {
    while (list != nullptr) {
      AnswerFrame* const next = list->next;
      delete list;
      list = next;
    }
  }
}

void ZmqService::FreeAnswer(void* /*data*/, void* hint) {
  AnswerFrame* frame = static_cast<AnswerFrame*>(hint);
  frame->lent.load(std::memory_order_acquire);
  // Read before the frame goes back: another thread may take it at once.
  PeerBudget* const budget = frame->budget;
  PeerBudget::Peer* const peer = frame->peer;
  const int64_t charge = frame->charge;
  frame->pool->Put(frame);
  budget->Refund(peer, charge);
}

ZmqService::AnswerFrame* ZmqService::FramePool::Take(
    ZmqService* server) {
  AnswerFrame* frame = nullptr;
  {
    std::lock_guard<std::mutex> guard(take_mutex_);
    if (taken_ == nullptr) {
      taken_ = returned_.exchange(nullptr, std::memory_order_acquire);
    }
    if (taken_ != nullptr) {
      frame = taken_;
      taken_ = frame->next;
      kept_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (frame == nullptr) frame = new AnswerFrame();
  frame->lent.store(false, std::memory_order_relaxed);
  frame->pool = this;
  frame->budget = &server->budget_;
  frame->peer = nullptr;
  frame->charge = 0;
  frame->next = nullptr;
  frame->bytes.clear();  // its capacity stays
  return frame;
}

void ZmqService::FramePool::Put(AnswerFrame* frame) {
  // A frame grown past the usual answer is not kept: the pool holds at most
  // kKept frames of at most kKeptBytes each.
  if (frame->bytes.capacity() > kKeptBytes ||
      kept_.fetch_add(1, std::memory_order_relaxed) >= kKept) {
    if (frame->bytes.capacity() <= kKeptBytes) {
      kept_.fetch_sub(1, std::memory_order_relaxed);
    }
    delete frame;
    return;
  }
  AnswerFrame* head = returned_.load(std::memory_order_relaxed);
  do {
    frame->next = head;
  } while (!returned_.compare_exchange_weak(head, frame,
                                            std::memory_order_release,
                                            std::memory_order_relaxed));
}

ZmqService::ZmqService(HostMsgFactory* factory,
                             const ZmqServiceOptions& options)
    : factory_(factory),
      options_(options),
      budget_(options.budget,
              [this](PeerBudget::Peer* peer) -> std::unique_ptr<PeerTenant> {
                return std::make_unique<Route>(this, peer);
              }),
      ipc_(options.endpoint, options.allow_shared_ipc),
      stage_(factory, options.stage),
      garbage_(options.garbage_percent) {
  // A request a worker could not answer (no message for its answer) was
  // parked for that answer: its charge ends here instead.
  stage_.set_unanswered([this](IMessageService* sender, int32_t packet_id) {
    budget_.RefundParked(static_cast<Route*>(sender)->peer(), packet_id);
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
  // The request's charge waits for its answer in one of two ways. Answered
  // at once (on this thread, inside Submit), the answer takes the charge
  // over directly through inline_. Handed to a worker, it is parked first,
  // before the worker can have it: its answer may come at once.
  InlineRequest current{this, peer, kind.packet_id, charge};
  inline_ = &current;
  // Ownership: the request is the stage's from here on.
  const bool answered = stage_.Submit(request, route, &current);
  inline_ = nullptr;
  if (current.parked) {
    // Refused after it was parked: no answer will take the charge over.
    if (!answered) budget_.RefundParked(peer, current.packet_id, charge);
  } else if (!current.taken) {
    // Consumed or refused at once, or answered by nothing (no message for
    // the answer): the charge is still the request's.
    budget_.Refund(peer, charge);
  }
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
  budget_.Block(routing_id.to_string());
}

bool ZmqService::NextIsGarbage(GarbageKind* kind) {
  if (garbage_.never()) return false;  // the share itself is constant
  std::lock_guard<std::mutex> guard(garbage_mutex_);
  if (!garbage_.Pick()) return false;
  *kind = static_cast<GarbageKind>(garbage_next_);
  garbage_next_ = (garbage_next_ + 1) % static_cast<int>(GarbageKind::kCount);
  return true;
}

void ZmqService::SendAnswer(Route* route, HostMessage* answer) {
  PeerBudget::Peer* const peer = route->peer();
  using namespace commagent;
  const int32_t packet_id = answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  // Made at once for the request the socket's thread is handing in: that
  // request's charge, not parked, is taken over here.
  InlineRequest* const current = inline_;
  const int64_t inline_charge =
      current != nullptr && current->Take(this, peer, packet_id)
          ? current->charge
          : -1;
  AnswerFrame* frame = frames_.Take(this);
  frame->peer = peer;
  // Into the pooled frame's bytes, which keep their capacity.
  const WireStatus encoded = EncodeMessage(*answer, &frame->bytes);
  answer->Release();
  if (encoded != WireStatus::kOk) {
    ++counts_.encode_failures;
    frames_.Put(frame);
    if (inline_charge >= 0) {
      budget_.Refund(peer, inline_charge);
    } else {
      budget_.RefundParked(peer, packet_id);
    }
    return;
  }
  // [routing id, answer]: the id is short enough for libzmq to keep inside
  // its message, and the answer's bytes are lent to libzmq, not copied.
  Outgoing out;
  out.parts[out.count++].rebuild(peer->id.data(), peer->id.size());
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
        out.parts[out.count++].rebuild(bytes.data(), bytes.size());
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
  // Every answer's request was parked before the stage had it; a miss
  // would mean the books are wrong, and the answer is charged on top.
  const int64_t copies = kind == GarbageKind::kMultipart ? 2 : 1;
  frame->charge = static_cast<int64_t>(bytes.size()) * copies + kAnswerCost;
  if (inline_charge >= 0) {
    budget_.Adjust(peer, frame->charge - inline_charge);
  } else {
    budget_.ToAnswer(peer, packet_id, frame->charge);
  }
  char* const data = &bytes[0];
  const size_t size = bytes.size();
  frame->lent.store(true, std::memory_order_release);  // no access after it
  out.parts[out.count++].rebuild(data, size, &ZmqService::FreeAnswer,
                                 frame);
  // Whatever becomes of the parts (sent, waiting for a slow peer, dropped),
  // libzmq frees the frame; route and peer may be gone from here on. On the
  // socket's own thread (an answer made at once) this sends at once, or
  // keeps it in the peer's backlog.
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
  c.budget = budget_.counters();
  if (loop_) c.socket = loop_->counters();
  return c;
}

}  // namespace kvxhost
