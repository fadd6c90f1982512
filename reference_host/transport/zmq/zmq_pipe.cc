#include "transport/zmq/zmq_pipe.h"

#include <algorithm>

#include "commagent/message_fields.h"
#include "transport/split_list.h"

namespace kvxhost {

namespace {

std::atomic<uint64_t> pipe_serial{0};

// A calling thread's sockets, one set per pipe it has called through.
// Entries of a pipe that has gone never match again (serials are not
// reused); the sockets themselves belong to their pipe.
struct CallerSocketSlot {
  uint64_t pipe = 0;
  void* socket = nullptr;
};
constexpr int kCallerSocketSlots = 4;
thread_local CallerSocketSlot t_caller_sockets[kCallerSocketSlots];

// Messages a ZmqSocketLoop hands on per read at most (its kReceiveBatch).
constexpr size_t kReadBatch = 256;

// Encodes straight into a message of exactly the frame's size.
WireStatus EncodeFrame(const HostMessage& message, zmq::message_t* frame) {
  size_t size = 0;
  const WireStatus status = EncodedSize(message, &size);
  if (status != WireStatus::kOk) return status;
  frame->rebuild(size);
  EncodeInto(message, static_cast<char*>(frame->data()));
  return status;
}

}  // namespace

ZmqPipe::ZmqPipe(HostMsgFactory* factory,
                             const ZmqPipeOptions& options, FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      serial_(++pipe_serial) {}

ZmqPipe::~ZmqPipe() { Stop(); }

bool ZmqPipe::Open(std::string* error) {
  endpoints_ = SplitList(options_.endpoint);
  if (endpoints_.empty()) {
    *error = "no endpoint to connect to";
    return false;
  }
  socket_options_ = options_.socket;
  const bool has_secret = !options_.secret_key_file.empty();
  if (has_secret != !options_.service_key_file.empty()) {
    *error = "CURVE needs both this host's secret key file and the "
             "service's public key file";
    return false;
  }
  if (has_secret) {
    CurveCertificate own, service;
    if (!ReadCertificateFile(options_.secret_key_file, true, &own, error) ||
        !ReadCertificateFile(options_.service_key_file, false, &service,
                             error)) {
      return false;
    }
    socket_options_.curve.public_key = own.public_key;
    socket_options_.curve.secret_key = own.secret_key;
    socket_options_.curve.server_key = service.public_key;
  }
  std::unique_ptr<Upstream> up = MakeUpstream(error);
  if (!up) return false;
  MutexLock guard(&mutex_);
  first_ = up.get();
  spare_ = std::move(up);
  return true;
}

std::unique_ptr<ZmqPipe::Upstream> ZmqPipe::MakeUpstream(
    std::string* error) {
  auto up = std::make_unique<Upstream>();
  const int per_service = std::max(1, options_.links_per_service);
  for (int k = 0; k < per_service * static_cast<int>(endpoints_.size()); ++k) {
    // Endpoint by endpoint in turn, so that consecutive links (and so
    // consecutive requests) go to different services.
    const std::string& endpoint = endpoints_[k % endpoints_.size()];
    auto link = std::make_unique<Link>();
    link->endpoint = endpoint;
    link->owner = up.get();
    link->primary = k < static_cast<int>(endpoints_.size());
    try {
      link->loop = std::make_unique<ZmqSocketLoop>(
          &context_, zmq::socket_type::dealer, socket_options_);
    } catch (const std::exception& e) {
      *error = std::string("cannot make the DEALER socket: ") + e.what();
      return nullptr;
    }
    if (!link->loop->Connect(endpoint, error)) return nullptr;
    up->links.push_back(std::move(link));
  }
  {
    MutexLock guard(&mutex_);
    for (auto& link : up->links) link->index = links_made_++;
  }
  for (auto& link : up->links) {
    if (report_ != nullptr) {
      std::fprintf(report_, "transport: connecting to %s\n",
                   link->endpoint.c_str());
      std::fflush(report_);
    }
    Link* l = link.get();
    Upstream* owner = up.get();
    // A read hands on at most the loop's batch (256 messages): with this
    // reserve, keeping an answer never allocates.
    l->read_.reserve(kReadBatch);
    l->loop->Start(
        [this, owner, l](ZmqSocketLoop::Parts& parts) {
          OnFrame(parts, owner, &l->read_);
        },
        [this, l](uint16_t event, const std::string& addr) {
          OnEvent(l, event, addr);
        },
        [this, owner](const Outgoing& unsent, int /*error*/) {
          NotDelivered(owner, unsent.packet_id, unsent.call_mode);
        },
        [this, owner, l] { HandOn(owner, &l->read_); });
  }
  return up;
}

ZmqPipe::Upstream* ZmqPipe::UpstreamOf(IMessageService* sender) {
  const uint32_t found = upstreams_.Find(sender);
  if (found != upstreams_.kNone) return upstreams_.EntryAt(found);
  bool made = false;
  // Under the table's mutex: one entry per component, claimed or made once.
  Upstream* up = upstreams_.EntryAt(upstreams_.Join(
      sender, [&]() -> std::unique_ptr<Upstream> {
        std::unique_ptr<Upstream> entry;
        {
          MutexLock guard(&mutex_);
          entry = std::move(spare_);
        }
        if (!entry) {
          std::string error;
          entry = MakeUpstream(&error);
          if (!entry) return nullptr;
          made = true;
        }
        entry->component.store(sender, std::memory_order_release);
        ++counts_.components;
        return entry;
      }));
  if (up == nullptr || !made) return up;
  // A component that joins later: its first message waits for its own
  // connections as the host waits for its first at start (at most
  // connect_timeout_ms; a service that is down fails it no later).
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(options_.connect_timeout_ms);
  MutexLock lock(&mutex_);
  while (!send_.stopped() && !AllConnected(*up, false) &&
         lock.WaitUntil(connected_cv_, deadline)) {
  }
  return up;
}

bool ZmqPipe::AllConnected(const Upstream& up, bool all) const {
  size_t n = 0;
  for (const auto& link : up.links) n += link->connected.load();
  return all ? n == up.links.size() : n > 0;
}

bool ZmqPipe::WaitConnected(int timeout_ms, bool all) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&mutex_);
  if (first_ == nullptr) return false;
  while (!send_.stopped() && !AllConnected(*first_, all) &&
         lock.WaitUntil(connected_cv_, deadline)) {
  }
  return !send_.stopped() && AllConnected(*first_, all);
}

void ZmqPipe::WaitQuiet(int quiet_ms, int max_ms) {
  answer_clock_.WaitQuiet(quiet_ms, max_ms);
}

void ZmqPipe::Stop() {
  {
    MutexLock guard(&mutex_);
    if (send_.MarkStopped()) return;
  }
  connected_cv_.notify_all();
  // The loops first: they give lent sockets back when they stop.
  const auto stop = [](const Upstream& up) {
    for (const auto& link : up.links) link->loop->Stop();
  };
  upstreams_.ForEach([&](IMessageService*, Upstream& up) { stop(up); });
  std::vector<CallerSocket*> own;
  {
    MutexLock guard(&mutex_);
    if (spare_) stop(*spare_);
    // No socket is added once stopped (OwnSocket).
    for (auto& sockets : caller_sockets_) {
      for (auto& caller : sockets->by_link) {
        if (caller) own.push_back(caller.get());
      }
    }
  }
  // No loop reads them now; each waits for its thread's hold to end (a
  // send, or a synchronous call's wait of at most sync_wait_ms), outside
  // the mutex, which a thread in its call may need.
  for (CallerSocket* caller : own) ZmqSocketLoop::CloseShared(&caller->shared);
}

ZmqPipe::CallerSocket* ZmqPipe::OwnSocket(const Link& link) {
  CallerSockets* mine = nullptr;
  for (CallerSocketSlot& slot : t_caller_sockets) {
    if (slot.pipe == serial_) {
      mine = static_cast<CallerSockets*>(slot.socket);
      break;
    }
  }
  if (mine == nullptr) {
    if (!t_mark_.mark) t_mark_.mark = std::make_shared<ThreadMark>();
    {
      MutexLock guard(&mutex_);
      if (send_.stopped()) return nullptr;
      // The set of a thread that has ended is this one's now: its sockets
      // are connected already (a new socket's first requests would go
      // through the links while it connects), and threads that come and
      // go do not make sockets, connections and the fallback readers'
      // poll sets grow without bound. Its sockets are given back (a thread
      // ends outside HandleMessage), so they are taken as usual.
      for (auto& set : caller_sockets_) {
        if (set->thread->ended.load(std::memory_order_acquire)) {
          set->thread = t_mark_.mark;
          mine = set.get();
          break;
        }
      }
      if (mine == nullptr) {
        auto made = std::make_unique<CallerSockets>();
        made->thread = t_mark_.mark;
        mine = made.get();
        caller_sockets_.push_back(std::move(made));
        ++counts_.caller_socket_sets;
      }
    }
    // The least recently made slot gives way; its sockets stay their pipe's.
    for (int i = kCallerSocketSlots - 1; i > 0; --i) {
      t_caller_sockets[i] = t_caller_sockets[i - 1];
    }
    t_caller_sockets[0] = CallerSocketSlot{serial_, mine};
  }
  if (link.index < mine->by_link.size() && mine->by_link[link.index]) {
    return mine->by_link[link.index].get();
  }
  auto made = std::make_unique<CallerSocket>();
  try {
    made->socket = zmq::socket_t(context_, zmq::socket_type::dealer);
    ApplyZmqSocketOptions(made->socket, /*is_router=*/false, socket_options_);
    made->socket.connect(link.endpoint);
  } catch (const zmq::error_t&) {
    return nullptr;  // the caller's requests go through the links instead
  }
  made->shared.socket = &made->socket;
  made->shared.fd = made->socket.get(zmq::sockopt::fd);
  MutexLock guard(&mutex_);
  if (send_.stopped()) return nullptr;  // Stop closes only what it can see
  if (mine->by_link.size() <= link.index) mine->by_link.resize(link.index + 1);
  mine->by_link[link.index] = std::move(made);
  return mine->by_link[link.index].get();
}

// The transport's part of the shared opening (host_send.h).
struct ZmqPipe::Steps {
  ZmqPipe* pipe;
  Outgoing out;

  Upstream* Find(IMessageService* sender) { return pipe->UpstreamOf(sender); }
  bool Encode(const HostMessage& m) {
    out.count = 1;
    return EncodeFrame(m, &out.parts[0]) == WireStatus::kOk;
  }
  void Keep(Upstream* up, const HostMessage& m) {
    // Kept to be sent again on every reconnection.
    MutexLock guard(&pipe->mutex_);
    up->key = m.TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY);
    up->registration.assign(static_cast<const char*>(out.parts[0].data()),
                            out.parts[0].size());
  }
  int32_t Send(Upstream* up, const RequestKind& kind) {
    out.packet_id = kind.packet_id;
    out.call_mode = kind.mode;
    if (kind.registration) return pipe->Register(up, out);
    if (kind.mode == commagent::CALL_SYNC && pipe->options_.sync_wait_ms > 0) {
      return pipe->SyncCall(up, std::move(out));
    }
    if (pipe->options_.own_socket_calls != 0 &&
        (kind.mode == commagent::CALL_ASYNC ||
         kind.mode == commagent::CALL_ONEWAY)) {
      return pipe->OwnSocketSend(up, std::move(out));
    }
    return pipe->SendOnLink(up, std::move(out));
  }
};

int32_t ZmqPipe::HandleMessage(ESBMessage* message, IMessageService* sender) {
  Steps steps{this, {}};
  return send_.Open(message, sender, steps);
}

int32_t ZmqPipe::Register(Upstream* up, Outgoing& frame) {
  // Every service hears of the component: each gets its own copy.
  int32_t result = 0;
  for (auto& link : up->links) {
    if (!link->primary) continue;
    Outgoing copy;
    copy.count = 1;
    copy.parts[0].copy(frame.parts[0]);
    if (!link->loop->Post(std::move(copy))) {
      ++counts_.refused;
      result = -1;
    }
  }
  return result;
}

ZmqPipe::Link* ZmqPipe::NextConnected(Upstream* up) {
  const size_t n = up->links.size();
  // One link: no turn to take (a step every caller would make on one line).
  const uint64_t first =
      n > 1 ? up->next_link.fetch_add(1, std::memory_order_relaxed) : 0;
  for (size_t i = 0; i < n; ++i) {
    Link* link = up->links[(first + i) % n].get();
    if (link->connected.load(std::memory_order_acquire)) return link;
  }
  return nullptr;
}

int32_t ZmqPipe::SendOnLink(Upstream* up, Outgoing&& message, Link* link) {
  if (link == nullptr) link = NextConnected(up);
  if (link == nullptr) {
    // No service is connected: the frame is dropped as a socket with no
    // connected peer drops it (counted would_block).
    ++not_sent_;
    NotDelivered(up, message.packet_id, message.call_mode);
    return 0;
  }
  const int64_t bytes = static_cast<int64_t>(message.parts[0].size());
  const int32_t packet_id = message.packet_id, mode = message.call_mode;
  // May hold this caller while the link's loop is full (backpressure).
  if (!link->loop->Post(std::move(message))) {
    ++counts_.refused;
    NotDelivered(up, packet_id, mode);
    return -1;
  }
  counts_.bytes_sent += bytes;
  return 0;
}

namespace {
// One vector per calling thread for the messages it reads on its own
// sockets: its capacity stays.
thread_local ZmqSocketLoop::Parts t_own_parts;
}  // namespace

// The own sockets this thread holds (between Take and the end of Give),
// innermost first, chained by CallerSocket::outer: while it hands answers
// read there to their component, a request the component sends from that
// HandleMessage must not wait for a socket its own thread holds.
thread_local ZmqPipe::CallerSocket* ZmqPipe::t_held_ = nullptr;
thread_local ZmqPipe::ThreadMarkHolder ZmqPipe::t_mark_;

ZmqPipe::CallerSocket* ZmqPipe::OwnSocketFor(const Link* link) {
  // A receiving thread handing an answer on (a component sending from its
  // HandleMessage) may hold a shared socket as its reader, and must not
  // wait on a socket of its own: it sends through the links.
  if (link == nullptr || ZmqSocketLoop::OnLoopThread()) return nullptr;
  return OwnSocket(*link);
}

bool ZmqPipe::TakeOwn(CallerSocket* own) {
  if (own == nullptr) return false;
  for (const CallerSocket* h = t_held_; h != nullptr; h = h->outer) {
    if (h == own) return false;
  }
  if (!ZmqSocketLoop::Take(&own->shared)) return false;
  own->outer = t_held_;
  t_held_ = own;
  return true;
}

void ZmqPipe::GiveOwn(Link* link, CallerSocket* own, bool watch,
                      bool read_to_end) {
  Upstream* up = link->owner;
  link->loop->Give(
      &own->shared, watch, &t_own_parts,
      [this, up](ZmqSocketLoop::Parts& parts) {
        ++direct_received_;
        OnFrame(parts, up);
      },
      read_to_end);
  t_held_ = own->outer;
}

int32_t ZmqPipe::SyncCall(Upstream* up, Outgoing&& message) {
  Link* link = NextConnected(up);
  CallerSocket* own = OwnSocketFor(link);
  // Closed by Stop: the links refuse it.
  if (!TakeOwn(own)) return SendOnLink(up, std::move(message), link);
  const int32_t packet_id = message.packet_id;
  const int64_t bytes = static_cast<int64_t>(message.parts[0].size());
  if (zmq_msg_send(message.parts[0].handle(), own->socket.handle(),
                   ZMQ_DONTWAIT) < 0) {
    // Not connected yet (a new socket) or no service up: the links know.
    GiveOwn(link, own, own->watched);
    return SendOnLink(up, std::move(message), link);
  }
  ++counts_.direct_sync;
  counts_.bytes_sent += bytes;

  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(options_.sync_wait_ms);
  ZmqSocketLoop::Parts& parts = t_own_parts;
  bool answered = false;
  // The last use of the socket found nothing to read: a zmq_poll that
  // timed out (it reads ZMQ_EVENTS last), or a receive that found nothing.
  bool read_to_end = false;
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    zmq_pollitem_t item = {own->socket.handle(), 0, ZMQ_POLLIN, 0};
    // Rounded up: a wait of less than a millisecond still waits.
    const long wait_ms = std::max<long>(0, static_cast<long>(left.count()) + 1);
    if (Clock::now() >= deadline) break;
    const int ready = zmq_poll(&item, 1, wait_ms);
    read_to_end = ready == 0;
    if (ready <= 0) break;
    read_to_end = true;  // the loop below ends on a receive finding nothing
    // Answers to earlier calls of this thread that came after their wait
    // may come first: each is handed on as it comes.
    while (ReceiveMessage(own->socket, &parts)) {
      ++direct_received_;
      const AnswerKey key = OnFrame(parts, up);
      if (key.packet_id == packet_id &&
          key.call_mode == commagent::CALL_SYNC) {
        answered = true;
      }
    }
  }
  // Not answered in time: the link's loop reads the answer whenever it
  // comes (after Stop nothing reads it).
  GiveOwn(link, own, !answered || own->watched, read_to_end);
  return 0;
}

int32_t ZmqPipe::OwnSocketSend(Upstream* up, Outgoing&& message) {
  Link* link = NextConnected(up);
  CallerSocket* own = OwnSocketFor(link);
  if (!TakeOwn(own)) return SendOnLink(up, std::move(message), link);
  own->watched = true;
  const int64_t bytes = static_cast<int64_t>(message.parts[0].size());
  const bool sent = zmq_msg_send(message.parts[0].handle(),
                                 own->socket.handle(), ZMQ_DONTWAIT) >= 0;
  // The send may have taken the fd's signal of answers that came
  // meanwhile: Give reads what waits before it lets go.
  GiveOwn(link, own, /*watch=*/true);
  if (!sent) {
    // Not connected yet, or full: the link's backlog holds it for up to
    // send_timeout_ms.
    return SendOnLink(up, std::move(message), link);
  }
  ++counts_.direct_async;
  counts_.bytes_sent += bytes;
  return 0;
}

ZmqPipe::AnswerKey ZmqPipe::OnFrame(ZmqSocketLoop::Parts& parts, Upstream* up,
                                     std::vector<HostMessage*>* held) {
  if (parts.size() != 1) {
    ++counts_.multipart;
    return {};
  }
  HostMessage* answer = nullptr;
  if (decoder_.Decode(parts[0].data(), parts[0].size(), factory_, &answer) !=
      WireStatus::kOk) {
    return {};  // counted by the decoder
  }
  IMessageService* component = up->component.load(std::memory_order_acquire);
  if (component == nullptr) {
    answer_clock_.Mark();
    ++counts_.undeliverable;
    answer->Release();
    return {};
  }
  using namespace commagent;
  // Read before the hand-over: the answer is not ours afterwards.
  const AnswerKey key{answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID),
                      answer->IntAt(TAG_CALL_MODE, IDX_CALL_MODE)};
  if (held != nullptr) {
    held->push_back(answer);  // within its reserve: no allocation
    return key;               // the clock is marked once for the read
  }
  answer_clock_.Mark();
  ++counts_.delivered;
  ++counts_.delivered_since_connect;
  // Ownership: the answer is the component's from here on.
  component->HandleMessage(answer, this);
  return key;
}

void ZmqPipe::HandOn(Upstream* up, std::vector<HostMessage*>* held) {
  // The component was non-null when each answer was kept, and is never
  // cleared once set.
  IMessageService* component = up->component.load(std::memory_order_acquire);
  if (!held->empty()) answer_clock_.Mark();
  for (HostMessage* answer : *held) {
    ++counts_.delivered;
    ++counts_.delivered_since_connect;
    // Ownership: the answer is the component's from here on.
    component->HandleMessage(answer, this);
  }
  held->clear();
}

void ZmqPipe::OnEvent(Link* link, uint16_t event,
                            const std::string& addr) {
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    link->in_session = true;
    // Events and answers of a link come on its one thread, so the reset
    // orders correctly against the answers of the new connection.
    counts_.delivered_since_connect.store(0);
    std::string registration;
    {
      MutexLock guard(&mutex_);
      link->connected.store(true, std::memory_order_release);
      ++counts_.connects;
      if (link->sessions++ > 0 && link->primary) {
        registration = link->owner->registration;
      }
    }
    connected_cv_.notify_all();
    // A service met again (restarted, or another one at the endpoint)
    // learns who this host is before it has to answer it.
    if (!registration.empty()) {
      Outgoing again;
      again.count = 1;
      again.parts[0].rebuild(registration.data(), registration.size());
      if (link->loop->Post(std::move(again))) ++counts_.registrations_resent;
    }
    if (report_ != nullptr) {
      std::fprintf(report_, "transport: connected to %s\n", addr.c_str());
      std::fflush(report_);
    }
  } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL ||
             event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
             event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
    // With CURVE: the service does not hold the expected key, or does not
    // admit this host's. Said once; the pipe keeps trying. The connection's
    // DISCONNECTED event follows and is counted.
    if (!handshake_failure_said_.exchange(true) && report_ != nullptr) {
      std::fprintf(report_,
                   "transport: the handshake with %s failed (with CURVE: "
                   "the service does not hold the expected key, or does "
                   "not admit this host's key); retrying\n",
                   addr.c_str());
      std::fflush(report_);
    }
  } else if (event == ZMQ_EVENT_DISCONNECTED && !link->in_session) {
    ++counts_.handshake_failures;
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    link->in_session = false;
    link->connected.store(false, std::memory_order_release);
    ++counts_.disconnects;
    if (report_ != nullptr) {
      std::fprintf(report_,
                   "transport: lost the service at %s; reconnecting\n",
                   addr.c_str());
      std::fflush(report_);
    }
  }
}

std::string ZmqPipe::registered_key() const {
  MutexLock guard(&mutex_);
  return first_ == nullptr ? std::string() : first_->key;
}

std::string ZmqPipe::NotConnectedLine(int timeout_ms) const {
  std::string line = "no service answered at " + options_.endpoint +
                     " within " + std::to_string(timeout_ms) +
                     " ms (is commagent-service running there?)";
  const int64_t failed = counts_.handshake_failures;
  if (failed > 0) {
    line += "; " + std::to_string(failed) +
            " handshakes failed: the service does not hold the secret key "
            "of the service key given, or does not admit this host's key";
  }
  return line;
}

std::string ZmqPipe::NotReady() const {
  return counters().connected > 0 ? ""
                                  : "no service connected at " +
                                        options_.endpoint;
}

HostBooks ZmqPipe::books() const {
  const ZmqPipeCounters c = counters();
  HostBooks b;
  b.kind = "zmq";
  b.endpoint = options_.endpoint;
  FillSendBooks(c, &b);
  // The links' sockets and the callers' own: counters() has added the
  // callers' sockets to the socket rows already.
  b.sent = c.socket.sent;
  b.frames_received = c.socket.received;
  b.delivered = c.delivered;
  b.connects = c.connects;
  b.disconnects = c.disconnects;
  // Each reconnection sends the registration again.
  b.reconnects = c.registrations_resent;
  b.endpoints = c.endpoints;
  b.components = c.components;
  b.dropped = c.socket.would_block + c.socket.queue_full + c.refused;
  b.wire = wire();
  b.registered_key = registered_key();
  b.own = {
      {"connected", c.connected},
      {"direct_sync", c.direct_sync},
      {"direct_async", c.direct_async},
      {"would_block", c.socket.would_block},
      {"queue_full", c.socket.queue_full},
      {"after_stop", c.socket.after_stop},
      {"waited", c.socket.waited},
      {"held_back", c.socket.held_back},
      {"multipart", c.multipart},
      {"undeliverable", c.undeliverable},
      {"delivered_since_connect", c.delivered_since_connect},
      {"caller_socket_sets", c.caller_socket_sets},
  };
  const auto n = [](int64_t v) { return std::to_string(v); };
  b.lines = {
      "transport to " + options_.endpoint + ": " + n(c.socket.sent) +
          " frames sent, " + n(b.dropped) +
          " dropped (no service or queue full), " + n(c.delivered) +
          " answers delivered",
      "  " + n(c.connects) + " connections, " + n(c.disconnects) +
          " lost; " + n(c.delivered_since_connect) +
          " answers since the last connection",
      RejectedFramesText(b.wire) + ", " + n(c.multipart) +
          " of several parts",
  };
  return b;
}

ZmqPipeCounters ZmqPipe::counters() const {
  ZmqPipeCounters c = counts_;
  const auto add = [&c](const Upstream& up) {
    for (const auto& link : up.links) {
      const ZmqSocketLoopCounters s = link->loop->counters();
      c.socket.sent += s.sent;
      c.socket.would_block += s.would_block;
      c.socket.unroutable += s.unroutable;
      c.socket.queue_full += s.queue_full;
      c.socket.after_stop += s.after_stop;
      c.socket.received += s.received;
      c.socket.waited += s.waited;
      c.socket.held_back += s.held_back;
    }
  };
  upstreams_.ForEach([&](IMessageService*, const Upstream& up) { add(up); });
  {
    MutexLock guard(&mutex_);
    if (spare_) add(*spare_);
    if (first_ != nullptr) {
      // Endpoints with a connection, however many links each has.
      for (const std::string& endpoint : endpoints_) {
        for (const auto& link : first_->links) {
          if (link->endpoint == endpoint && link->connected.load()) {
            ++c.connected;
            break;
          }
        }
      }
    }
  }
  // The callers' own sockets and the requests no link could take.
  c.socket.sent += c.direct_sync + c.direct_async;
  c.socket.received += direct_received_;
  c.socket.would_block += not_sent_;
  c.endpoints = static_cast<int64_t>(endpoints_.size());
  return c;
}

}  // namespace kvxhost
