#include "transport/zmq/zmq_service.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>


#include "commagent/message_fields.h"
#include "objects/pipe_member.h"
#include "objects/printable.h"
#include "transport/request_kind.h"
#include "transport/zmq/zmq_policy.h"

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
  if (!Open(error)) return false;
  *bound = bound_;
  return true;
}

bool ZmqService::Open(std::string* error) {
  std::string* const bound = &bound_;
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
               },
               [this] { PostGrouped(); });
  return true;
}

void ZmqService::Stop() {
  if (stopped_.exchange(true)) return;
  // Workers first: they answer through the socket's queue, which refuses
  // (and counts) once it stops.
  stage_.Stop();
  // Before the socket closes: libzmq may still write the bytes of answers
  // whose covering frame the loop frees unsent (zmq_charges.h).
  charges_.Retire();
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
  if (garbage_ == nullptr && ZmqCharges::MadeAtOnce(frame)) {
    // Made at once during a read: lent with the others of the read, a
    // group at a time (PostGrouped).
    ++counts_.answers;
    Outgoing& out = grouped_[grouped_count_];
    grouped_frames_[grouped_count_++] = frame;
    out.parts[out.count++].rebuild(peer->id.data(), peer->id.size());
    ++out.count;  // the answer, made by LendInOrder
    if (grouped_count_ == ZmqCharges::kMaxInOrder) PostGrouped();
    return;
  }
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

void ZmqService::PostGrouped() {
  const size_t n = grouped_count_;
  if (n == 0) return;
  grouped_count_ = 0;
  zmq::message_t* answers[ZmqCharges::kMaxInOrder];
  for (size_t i = 0; i < n; ++i) answers[i] = &grouped_[i].parts[1];
  charges_.LendInOrder(grouped_frames_, answers, n);
  // In the order lent: each peer's covering frame goes after those it
  // covers.
  bool refused = false;
  for (size_t i = 0; i < n; ++i) {
    if (loop_ == nullptr || !loop_->Post(std::move(grouped_[i]))) {
      ++counts_.refused;
      refused = true;
    }
  }
  // Refused: the loop is stopping, and a covering frame freed here may
  // cover bytes libzmq still writes.
  if (refused) charges_.Retire();
  for (size_t i = 0; i < n; ++i) grouped_[i] = Outgoing();
}

std::string ZmqService::ReadyLine() const {
  const bool curve = options_.socket.curve.enabled();
  return "commagent-service: listening on " + Printable(bound_) +
         (curve ? " (CURVE, " + std::to_string(options_.admitted.size()) +
                      " host keys admitted)"
                : std::string());
}

std::string ZmqService::OpeningLine() const {
  return "binding " + Printable(options_.endpoint);
}

std::string ZmqService::Warning() const {
  if (options_.socket.curve.enabled() || IsPrivateEndpoint(options_.endpoint)) {
    return "";
  }
  return "warning: --insecure: serving " + Printable(options_.endpoint) +
         " without CURVE; anyone who reaches it can send requests, read the "
         "answers and make the service hold what they send";
}

namespace {

// The open-descriptor limit now: each peer's connection holds one.
int64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

ServiceBooks ZmqService::books() const {
  const ZmqServiceCounters c = counters();
  ServiceBooks b;
  b.kind = "zmq";
  b.endpoint = bound_;
  b.frames = c.frames;
  b.requests = c.requests;
  b.registrations = c.registrations;
  b.no_message = c.no_message;
  b.answers = c.answers;
  b.encode_failures = c.encode_failures;
  b.wire = wire();
  b.stage = stage();
  b.own_text = {{"endpoint", bound_}};
  b.own_flags = {{"curve", options_.socket.curve.enabled()}};
  b.own = {{"multipart", c.multipart},
           {"refused", c.refused},
           {"garbage_total", c.garbage_total}};
  for (size_t i = 0; i < c.garbage.size(); ++i) {
    b.own.push_back({GarbageKindName(static_cast<GarbageKind>(i)),
                     c.garbage[i], "garbage"});
  }
  // Peers: entries the route table made, and those it holds at the end.
  b.own.push_back({"peers", c.budget.made});
  b.own.push_back({"peers_now", c.budget.peers});
  b.own.push_back({"over_budget", c.budget.refused_total});
  for (size_t i = 1; i < c.budget.refused.size(); ++i) {
    b.own.push_back({BudgetVerdictName(static_cast<BudgetVerdict>(i)),
                     c.budget.refused[i], "over_budget_by_reason"});
  }
  const LineLoggerCounters log =
      options_.log != nullptr ? options_.log->counters() : LineLoggerCounters{};
  const std::vector<ServiceRow> rest = {
      // Requests admitted past a total because their peer held less than
      // its fair share of it.
      {"admitted_past_total", c.budget.admitted_past_total},
      // Admitted into the reserve only peers holding nothing may use.
      {"admitted_from_reserve", c.budget.admitted_from_reserve},
      {"messages", c.budget.peak_messages, "in_flight_peak"},
      {"bytes", c.budget.peak_bytes, "in_flight_peak"},
      {"handshake_failures", c.handshake_failures},
      {"accept_failures", c.accept_failures},
      {"admitted", c.zap_admitted, "zap"},
      {"refused", c.zap_refused, "zap"},
      {"descriptor_limit", DescriptorLimit()},
      {"sent", c.socket.sent},
      {"would_block", c.socket.would_block},
      {"unroutable", c.socket.unroutable},
      {"queue_full", c.socket.queue_full},
      {"after_stop", c.socket.after_stop},
      {"waited", c.socket.waited},
      {"written", log.written, "log"},
      {"dropped_full", log.dropped_full, "log"},
      {"dropped_rate", log.dropped_rate, "log"},
      {"write_errors", log.write_errors, "log"},
  };
  b.own.insert(b.own.end(), rest.begin(), rest.end());
  b.unprinted = {{"in_flight_messages", c.budget.messages},
                 {"in_flight_bytes", c.budget.bytes}};
  const ServiceStageCounters& st = b.stage;
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "commagent-service on %s: %lld requests (route entries: %lld made, "
      "%lld held at the end) (%lld sync, "
      "%lld async, %lld one-way), %lld answered, %lld dropped, %lld late, "
      "%lld garbage; %lld request frames refused; %lld answers for gone "
      "peers\nrefused: %lld over budget, %lld with the stage queue full; "
      "%lld hosts refused by key, %lld failed handshakes\n"
      "skipped past their deadline: %lld on arrival, %lld in the queue",
      Printable(bound_).c_str(), static_cast<long long>(c.requests),
      static_cast<long long>(c.budget.made),
      static_cast<long long>(c.budget.peers),
      static_cast<long long>(st.sync_requests),
      static_cast<long long>(st.async_requests),
      static_cast<long long>(st.oneway_consumed),
      static_cast<long long>(c.answers), static_cast<long long>(st.dropped),
      static_cast<long long>(st.late),
      static_cast<long long>(c.garbage_total),
      static_cast<long long>(b.wire.rejected()),
      static_cast<long long>(c.socket.unroutable),
      static_cast<long long>(c.budget.refused_total),
      static_cast<long long>(st.queue_full),
      static_cast<long long>(c.zap_refused),
      static_cast<long long>(c.handshake_failures),
      static_cast<long long>(st.expired_on_arrival),
      static_cast<long long>(st.expired_in_queue));
  b.lines = {line};
  return b;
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
