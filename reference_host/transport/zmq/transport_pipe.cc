#include "transport/zmq/transport_pipe.h"

#include <algorithm>
#include <thread>

#include "commagent/message_fields.h"

namespace kvxhost {

namespace {

std::atomic<uint64_t> pipe_serial{0};

// A calling thread's sockets, one per pipe it has called through. Entries
// of a pipe that has gone never match again (serials are not reused); the
// sockets themselves belong to their pipe.
struct CallerSocketSlot {
  uint64_t pipe = 0;
  void* socket = nullptr;
};
constexpr int kCallerSocketSlots = 4;
thread_local CallerSocketSlot t_caller_sockets[kCallerSocketSlots];

// Encodes into a buffer of the calling thread that keeps its capacity, then
// into a message of exactly the frame's size.
WireStatus EncodeFrame(const HostMessage& message, zmq::message_t* frame) {
  thread_local std::string scratch;
  scratch.clear();
  const WireStatus status = EncodeMessage(message, &scratch);
  if (status == WireStatus::kOk) frame->rebuild(scratch.data(), scratch.size());
  return status;
}

}  // namespace

std::vector<std::string> SplitEndpoints(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(start, end - start);
    const size_t first = one.find_first_not_of(" \t");
    const size_t last = one.find_last_not_of(" \t");
    if (first != std::string::npos) {
      out.push_back(one.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return out;
}

TransportPipe::TransportPipe(HostMsgFactory* factory,
                             const TransportOptions& options, FILE* report)
    : factory_(factory),
      options_(options),
      report_(report),
      serial_(++pipe_serial) {}

TransportPipe::~TransportPipe() { Stop(); }

bool TransportPipe::Open(std::string* error) {
  const std::vector<std::string> endpoints = SplitEndpoints(options_.endpoint);
  if (endpoints.empty()) {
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
  for (const std::string& endpoint : endpoints) {
    auto link = std::make_unique<Link>();
    link->endpoint = endpoint;
    try {
      link->loop = std::make_unique<SocketLoop>(
          &context_, zmq::socket_type::dealer, socket_options_);
    } catch (const std::exception& e) {
      *error = std::string("cannot make the DEALER socket: ") + e.what();
      return false;
    }
    if (!link->loop->Connect(endpoint, error)) return false;
    links_.push_back(std::move(link));
  }
  for (auto& link : links_) {
    if (report_ != nullptr) {
      std::fprintf(report_, "transport: connecting to %s\n",
                   link->endpoint.c_str());
      std::fflush(report_);
    }
    Link* l = link.get();
    l->loop->Start(
        [this](SocketLoop::Parts& parts) { OnFrame(parts); },
        [this, l](uint16_t event, const std::string& addr) {
          OnEvent(l, event, addr);
        },
        [this](const Outgoing& unsent, int /*error*/) {
          NotDelivered(unsent.tag_a, unsent.tag_b);
        });
  }
  return true;
}

bool TransportPipe::WaitConnected(int timeout_ms, bool all) {
  std::unique_lock<std::mutex> lock(mutex_);
  return connected_cv_.wait_for(
             lock, std::chrono::milliseconds(timeout_ms),
             [this, all] {
               if (stopped_.load()) return true;
               size_t up = 0;
               for (const auto& link : links_) up += link->connected.load();
               return all ? up == links_.size() : up > 0;
             }) &&
         !stopped_.load();
}

void TransportPipe::WaitQuiet(int quiet_ms, int max_ms) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(max_ms);
  const Clock::duration quiet = std::chrono::milliseconds(quiet_ms);
  // Counted from now at the earliest: an answer may be on its way already.
  const Clock::rep start = Clock::now().time_since_epoch().count();
  for (;;) {
    const Clock::rep last = std::max(start, last_answer_.load());
    const Clock::time_point until =
        Clock::time_point(Clock::duration(last)) + quiet;
    const Clock::time_point now = Clock::now();
    if (now >= until || now >= deadline) return;
    std::this_thread::sleep_until(std::min(until, deadline));
  }
}

void TransportPipe::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_.exchange(true)) return;
  }
  connected_cv_.notify_all();
  // The loops first: they give lent sockets back when they stop.
  for (auto& link : links_) link->loop->Stop();
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& caller : caller_sockets_) caller->socket.close();
}

TransportPipe::CallerSocket* TransportPipe::OwnSocket() {
  for (CallerSocketSlot& slot : t_caller_sockets) {
    if (slot.pipe == serial_) return static_cast<CallerSocket*>(slot.socket);
  }
  auto made = std::make_unique<CallerSocket>();
  try {
    made->socket = zmq::socket_t(context_, zmq::socket_type::dealer);
    ApplySocketOptions(made->socket, /*is_router=*/false, socket_options_);
    for (const auto& link : links_) made->socket.connect(link->endpoint);
  } catch (const zmq::error_t&) {
    return nullptr;  // the caller's requests go through the links instead
  }
  made->guest.socket = &made->socket;
  CallerSocket* socket = made.get();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_.load()) return nullptr;
    caller_sockets_.push_back(std::move(made));
  }
  // The least recently made slot gives way; its socket stays its pipe's.
  for (int i = kCallerSocketSlots - 1; i > 0; --i) {
    t_caller_sockets[i] = t_caller_sockets[i - 1];
  }
  t_caller_sockets[0] = CallerSocketSlot{serial_, socket};
  return socket;
}

int32_t TransportPipe::HandleMessage(ESBMessage* message,
                                     IMessageService* sender) {
  if (message == nullptr) return 0;
  if (sender != nullptr) upstream_.store(sender, std::memory_order_release);
  HostMessage* m = static_cast<HostMessage*>(message);

  using namespace commagent;
  const HostItem* mode_item = m->FindItem(TAG_CALL_MODE);
  const bool registration =
      mode_item == nullptr || !mode_item->HasInt(IDX_CALL_MODE);
  int32_t mode = 0;
  if (registration) {
    counts_.registrations.fetch_add(1, std::memory_order_relaxed);
  } else {
    mode = m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
    switch (mode) {
      case CALL_SYNC: counts_.sync_requests.fetch_add(1, std::memory_order_relaxed); break;
      case CALL_ASYNC: counts_.async_requests.fetch_add(1, std::memory_order_relaxed); break;
      case CALL_ONEWAY: counts_.oneway_requests.fetch_add(1, std::memory_order_relaxed); break;
      default: counts_.other_requests.fetch_add(1, std::memory_order_relaxed); break;
    }
  }

  Outgoing out;
  out.count = 1;
  out.tag_a = m->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  out.tag_b = mode;
  const WireStatus encoded = EncodeFrame(*m, &out.parts[0]);
  if (encoded == WireStatus::kOk && registration) {
    // Kept to be sent again on every reconnection.
    std::lock_guard<std::mutex> guard(mutex_);
    key_ = m->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY);
    registration_.assign(static_cast<const char*>(out.parts[0].data()),
                         out.parts[0].size());
  }
  // The frame is what travels; the message ends here, sent or not.
  m->Release();
  if (encoded != WireStatus::kOk) {
    counts_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    if (mode == CALL_ONEWAY) {
      counts_.oneway_undelivered.fetch_add(1, std::memory_order_relaxed);
    }
    return -1;
  }
  if (stopped_.load(std::memory_order_acquire) || links_.empty()) {
    counts_.refused.fetch_add(1, std::memory_order_relaxed);
    if (mode == CALL_ONEWAY) {
      counts_.oneway_undelivered.fetch_add(1, std::memory_order_relaxed);
    }
    return -1;
  }
  if (registration) {
    // Every service hears of the component: each gets its own copy.
    int32_t result = 0;
    for (auto& link : links_) {
      Outgoing copy;
      copy.count = 1;
      copy.parts[0].copy(out.parts[0]);
      if (!link->loop->Post(std::move(copy))) {
        counts_.refused.fetch_add(1, std::memory_order_relaxed);
        result = -1;
      }
    }
    return result;
  }
  if (mode == CALL_SYNC && options_.sync_wait_ms > 0) {
    return SyncCall(std::move(out));
  }
  return SendOnLink(std::move(out));
}

int32_t TransportPipe::SendOnLink(Outgoing&& message) {
  const size_t n = links_.size();
  const uint64_t first = next_link_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    Link* link = links_[(first + i) % n].get();
    if (!link->connected.load(std::memory_order_acquire)) continue;
    const int64_t bytes = static_cast<int64_t>(message.parts[0].size());
    const int32_t packet_id = message.tag_a, mode = message.tag_b;
    if (!link->loop->Post(std::move(message))) {
      counts_.refused.fetch_add(1, std::memory_order_relaxed);
      NotDelivered(packet_id, mode);
      return -1;
    }
    counts_.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
    return 0;
  }
  // No service is connected: the frame is dropped as a socket with no
  // connected peer drops it (counted would_block).
  counts_.not_sent.fetch_add(1, std::memory_order_relaxed);
  NotDelivered(message.tag_a, message.tag_b);
  return 0;
}

int32_t TransportPipe::SyncCall(Outgoing&& message) {
  CallerSocket* own = OwnSocket();
  if (own == nullptr) return SendOnLink(std::move(message));
  SocketLoop* lender = links_[0]->loop.get();
  lender->Reclaim(&own->guest);
  const int32_t packet_id = message.tag_a;
  const int64_t bytes = static_cast<int64_t>(message.parts[0].size());
  if (zmq_msg_send(message.parts[0].handle(), own->socket.handle(),
                   ZMQ_DONTWAIT) < 0) {
    // Not connected yet (a new socket) or no service up: the links know.
    return SendOnLink(std::move(message));
  }
  counts_.direct_sync.fetch_add(1, std::memory_order_relaxed);
  counts_.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);

  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(options_.sync_wait_ms);
  // One vector per thread for the messages read: its capacity stays.
  thread_local SocketLoop::Parts parts;
  bool answered = false;
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    zmq_pollitem_t item = {own->socket.handle(), 0, ZMQ_POLLIN, 0};
    // Rounded up: a wait of less than a millisecond still waits.
    const long wait_ms = std::max<long>(0, static_cast<long>(left.count()) + 1);
    if (Clock::now() >= deadline || zmq_poll(&item, 1, wait_ms) <= 0) break;
    // Answers to earlier calls of this thread that came after their wait
    // may come first: each is handed on as it comes.
    while (ReceiveMessage(own->socket, &parts)) {
      counts_.direct_received.fetch_add(1, std::memory_order_relaxed);
      int32_t id = 0, mode = 0;
      OnFrame(parts, &id, &mode);
      if (id == packet_id && mode == commagent::CALL_SYNC) answered = true;
    }
  }
  // A receiving thread delivers the answer when it comes. When the loop
  // has stopped, Lend refuses and nothing will read it.
  if (!answered) lender->Lend(&own->guest);
  return 0;
}

void TransportPipe::NotDelivered(int32_t packet_id, int32_t mode) {
  counts_.not_delivered.fetch_add(1, std::memory_order_relaxed);
  using namespace commagent;
  if (mode == CALL_ONEWAY) {
    counts_.oneway_undelivered.fetch_add(1, std::memory_order_relaxed);
  }
  if (options_.fail_fast == 0) return;  // the caller waits for its timeout
  if (packet_id < 1 || (mode != CALL_SYNC && mode != CALL_ASYNC)) return;
  IMessageService* upstream = upstream_.load(std::memory_order_acquire);
  if (upstream == nullptr || stopped_.load(std::memory_order_acquire)) return;
  HostMessage* answer = factory_->NewMessage();
  if (answer == nullptr) return;  // the caller times out instead
  answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER);
  answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  answer->SetIntAt(kTagTransport, kIdxNotDelivered, 1);
  counts_.fail_fast_answers.fetch_add(1, std::memory_order_relaxed);
  // Ownership: the answer is the component's from here on.
  upstream->HandleMessage(answer, this);
}

void TransportPipe::OnFrame(SocketLoop::Parts& parts, int32_t* packet_id,
                            int32_t* mode) {
  if (packet_id != nullptr) *packet_id = 0;
  if (mode != nullptr) *mode = 0;
  if (parts.size() != 1) {
    counts_.multipart.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  HostMessage* answer = nullptr;
  if (decoder_.Decode(parts[0].data(), parts[0].size(), factory_, &answer) !=
      WireStatus::kOk) {
    return;  // counted by the decoder
  }
  last_answer_.store(Clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  IMessageService* upstream = upstream_.load(std::memory_order_acquire);
  if (upstream == nullptr) {
    counts_.undeliverable.fetch_add(1, std::memory_order_relaxed);
    answer->Release();
    return;
  }
  using namespace commagent;
  if (packet_id != nullptr) *packet_id = answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  if (mode != nullptr) *mode = answer->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
  counts_.delivered.fetch_add(1, std::memory_order_relaxed);
  counts_.delivered_since_connect.fetch_add(1, std::memory_order_relaxed);
  // Ownership: the answer is the component's from here on.
  upstream->HandleMessage(answer, this);
}

void TransportPipe::OnEvent(Link* link, uint16_t event,
                            const std::string& addr) {
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    link->in_session = true;
    // Events and answers of a link come on its one thread, so the reset
    // orders correctly against the answers of the new connection.
    counts_.delivered_since_connect.store(0);
    std::string registration;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      link->connected.store(true, std::memory_order_release);
      counts_.connects.fetch_add(1);
      if (link->sessions++ > 0) registration = registration_;
    }
    connected_cv_.notify_all();
    // A service met again (restarted, or another one at the endpoint)
    // learns who this host is before it has to answer it.
    if (!registration.empty()) {
      Outgoing again;
      again.count = 1;
      again.parts[0].rebuild(registration.data(), registration.size());
      if (link->loop->Post(std::move(again))) {
        counts_.registrations_resent.fetch_add(1);
      }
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
    counts_.handshake_failures.fetch_add(1);
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    link->in_session = false;
    link->connected.store(false, std::memory_order_release);
    counts_.disconnects.fetch_add(1);
    if (report_ != nullptr) {
      std::fprintf(report_,
                   "transport: lost the service at %s; reconnecting\n",
                   addr.c_str());
      std::fflush(report_);
    }
  }
}

std::string TransportPipe::registered_key() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return key_;
}

TransportCounters TransportPipe::counters() const {
  TransportCounters c;
  c.registrations = counts_.registrations.load();
  c.sync_requests = counts_.sync_requests.load();
  c.async_requests = counts_.async_requests.load();
  c.oneway_requests = counts_.oneway_requests.load();
  c.other_requests = counts_.other_requests.load();
  c.encode_failures = counts_.encode_failures.load();
  c.refused = counts_.refused.load();
  c.direct_sync = counts_.direct_sync.load();
  c.not_delivered = counts_.not_delivered.load();
  c.fail_fast_answers = counts_.fail_fast_answers.load();
  for (const auto& link : links_) {
    const SocketLoopCounters s = link->loop->counters();
    c.socket.sent += s.sent;
    c.socket.would_block += s.would_block;
    c.socket.unroutable += s.unroutable;
    c.socket.queue_full += s.queue_full;
    c.socket.after_stop += s.after_stop;
    c.socket.received += s.received;
    c.connected += link->connected.load() ? 1 : 0;
  }
  // The callers' own sockets and the requests no link could take.
  c.socket.sent += c.direct_sync;
  c.socket.received += counts_.direct_received.load();
  c.socket.would_block += counts_.not_sent.load();
  c.endpoints = static_cast<int64_t>(links_.size());
  c.oneway_undelivered = counts_.oneway_undelivered.load();
  c.multipart = counts_.multipart.load();
  c.delivered = counts_.delivered.load();
  c.undeliverable = counts_.undeliverable.load();
  c.connects = counts_.connects.load();
  c.disconnects = counts_.disconnects.load();
  c.delivered_since_connect = counts_.delivered_since_connect.load();
  c.bytes_sent = counts_.bytes_sent.load();
  c.handshake_failures = counts_.handshake_failures.load();
  c.registrations_resent = counts_.registrations_resent.load();
  return c;
}

}  // namespace kvxhost
