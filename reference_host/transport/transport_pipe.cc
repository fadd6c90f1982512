/*
 * Carries a component's messages to a service process and brings the answers back over one
 * SocketLoop. HandleMessage encodes on the callers' threads and posts the frame to the loop;
 * OnFrame, OnEvent and OnDropped run on the loop's thread. The two sides share atomic counters and
 * the upstream pointer, while the stop flag and the kept registration are under mutex_. Open must
 * succeed before a frame can be sent, and Stop ends the callbacks.
 */
#include "transport/transport_pipe.h"

#include <algorithm>
#include <thread>

#include "commagent/message_fields.h"

namespace kvxhost {

TransportPipe::TransportPipe(HostMsgFactory* factory,
                             const TransportOptions& options, FILE* report)
    : factory_(factory), options_(options), report_(report) {}

// Joins the loop's thread before the members that its callbacks use are destroyed.
TransportPipe::~TransportPipe() { Stop(); }

bool TransportPipe::Open(std::string* error) {
  // A copy, because options_ is const and the keys read below have to be added.
  SocketOptions socket = options_.socket;
  const bool has_secret = !options_.secret_key_file.empty();
  // Both files or neither: with only one set, Open fails instead of connecting without CURVE.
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
    socket.curve.public_key = own.public_key;
    socket.curve.secret_key = own.secret_key;
    socket.curve.server_key = service.public_key;
  }
  try {
    loop_ = std::make_unique<SocketLoop>(&context_, zmq::socket_type::dealer,
                                         socket);
  } catch (const std::exception& e) {
    *error = std::string("cannot make the DEALER socket: ") + e.what();
    return false;
  }
  // Done before Start, while this thread is still the socket's only user. The connection itself
  // completes later, which WaitConnected waits for.
  if (!loop_->Connect(options_.endpoint, error)) return false;
  if (report_ != nullptr) {
    std::fprintf(report_, "transport: connecting to %s\n",
                 options_.endpoint.c_str());
    std::fflush(report_);
  }
  // loop_ is already set here, so the callbacks can use it without a lock.
  loop_->Start([this](SocketLoop::Parts& parts) { OnFrame(parts); },
               [this](uint16_t event, const std::string& addr) {
                 OnEvent(event, addr);
               },
               [this](const SocketLoop::Parts& parts) { OnDropped(parts); });
  return true;
}

// Tells whether a connection has ever completed, not whether one is up now. Stop wakes the wait
// and makes the answer false, even after a connection.
bool TransportPipe::WaitConnected(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return connected_cv_.wait_for(
      lock, std::chrono::milliseconds(timeout_ms),
      [this] { return counts_.connects.load() > 0 || stopped_; }) &&
         !stopped_;
}

void TransportPipe::WaitQuiet(int quiet_ms, int max_ms) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(max_ms);
  const Clock::duration quiet = std::chrono::milliseconds(quiet_ms);
  // Counted from now at the earliest: an answer may be on its way already.
  const Clock::rep start = Clock::now().time_since_epoch().count();
  // Each pass sleeps to the end of the quiet period as known then, and looks again for newer
  // answers. With quiet_ms 200 and max_ms 1000, an answer at 150 ms moves the end from 200 to 350
  // ms; steady answers end the wait at 1000 ms.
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
    if (stopped_) return;
    stopped_ = true;
  }
  connected_cv_.notify_all();
  // Called without mutex_ held: it joins the loop's thread, which may be in OnEvent waiting for
  // that mutex, and holding it would deadlock.
  if (loop_) loop_->Stop();
}

int32_t TransportPipe::HandleMessage(ESBMessage* message,
                                     IMessageService* sender) {
  if (message == nullptr) return 0;
  // Stored before the frame is posted, so the answer to this request finds its receiver; the
  // release pairs with the acquire in OnFrame.
  if (sender != nullptr) upstream_.store(sender, std::memory_order_release);
  HostMessage* m = static_cast<HostMessage*>(message);

  using namespace commagent;
  const HostItem* mode = m->FindItem(TAG_CALL_MODE);
  // Worked out now, because the failure paths below need it after the message has been released.
  const bool oneway = mode != nullptr && mode->HasInt(IDX_CALL_MODE) &&
                      m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE) == CALL_ONEWAY;
  if (mode == nullptr || !mode->HasInt(IDX_CALL_MODE)) {
    counts_.registrations.fetch_add(1);
  } else {
    switch (m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE)) {
      case CALL_SYNC: counts_.sync_requests.fetch_add(1); break;
      case CALL_ASYNC: counts_.async_requests.fetch_add(1); break;
      case CALL_ONEWAY: counts_.oneway_requests.fetch_add(1); break;
      default: counts_.other_requests.fetch_add(1); break;
    }
  }

  std::string frame;
  const WireStatus encoded = EncodeMessage(*m, &frame);
  if (encoded == WireStatus::kOk &&
      (mode == nullptr || !mode->HasInt(IDX_CALL_MODE))) {
    // Kept to be sent again on every reconnection.
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept even if the Post below is refused, so a later reconnection can still deliver it. The
    // key must be read before Release.
    key_ = m->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY);
    registration_ = frame;
  }
  // The frame is what travels; the message ends here, sent or not.
  m->Release();
  if (encoded != WireStatus::kOk) {
    counts_.encode_failures.fetch_add(1);
    if (oneway) counts_.oneway_undelivered.fetch_add(1);
    return -1;
  }
  SocketLoop::Parts parts;
  // The part copies the bytes, so the local frame may end with this call.
  parts.emplace_back(frame.data(), frame.size());
  // loop_ is null when Open was not called or failed early. A frame refused here does not reach
  // OnDropped, so its one-way loss is not counted twice.
  if (loop_ == nullptr || !loop_->Post(std::move(parts))) {
    counts_.refused.fetch_add(1);
    if (oneway) counts_.oneway_undelivered.fetch_add(1);
    return -1;
  }
  return 0;
}

// Runs on the loop's thread when the socket refuses a frame. The message was released long before,
// so the call mode has to be read back from the bytes.
void TransportPipe::OnDropped(const SocketLoop::Parts& parts) {
  // Our own frame, so it parses; only its call mode is wanted.
  WireFrame frame;
  if (parts.size() != 1 ||
      ParseFrame(parts[0].data(), parts[0].size(), &frame) != WireStatus::kOk) {
    return;
  }
  for (int i = 0; i < frame.item_count; ++i) {
    const WireFrame::Item& item = frame.items[i];
    // The value counts only if its bit in int_mask is set: for an index of 2, a mask of 4 gives (4
    // >> 2) & 1 = 1, and a mask of 3 gives 0.
    if (item.tag == commagent::TAG_CALL_MODE &&
        ((item.int_mask >> commagent::IDX_CALL_MODE) & 1u) != 0 &&
        item.ints[commagent::IDX_CALL_MODE] == commagent::CALL_ONEWAY) {
      counts_.oneway_undelivered.fetch_add(1);
    }
  }
}

void TransportPipe::OnFrame(SocketLoop::Parts& parts) {
  // A DEALER receives no routing id in front, so a proper answer is exactly one part.
  if (parts.size() != 1) {
    counts_.multipart.fetch_add(1);
    return;
  }
  HostMessage* answer = nullptr;
  if (decoder_.Decode(parts[0].data(), parts[0].size(), factory_, &answer) !=
      WireStatus::kOk) {
    return;  // counted by the decoder
  }
  // Set only after decoding succeeded, so frames that fail the checks do not prolong WaitQuiet.
  last_answer_.store(Clock::now().time_since_epoch().count());
  IMessageService* upstream = upstream_.load(std::memory_order_acquire);
  if (upstream == nullptr) {
    // No message has come with a sender yet, so nobody else can take the answer over and it is
    // released here.
    counts_.undeliverable.fetch_add(1);
    answer->Release();
    return;
  }
  // Counted before the hand-over, so a caller woken by its answer finds it already counted.
  counts_.delivered.fetch_add(1);
  counts_.delivered_since_connect.fetch_add(1);
  // Ownership: the answer is the component's from here on.
  upstream->HandleMessage(answer, this);
}

// in_session_ gives DISCONNECTED its meaning: after a completed handshake it is a lost connection,
// before one a failed attempt. Success, disconnect, then a failed retry that disconnects gives
// connects 1, disconnects 1 and handshake_failures 1.
void TransportPipe::OnEvent(uint16_t event, const std::string& addr) {
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    in_session_ = true;
    // Events and answers come on this one thread, so the reset orders
    // correctly against the answers of the new connection.
    counts_.delivered_since_connect.store(0);
    std::string registration;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // fetch_add returns the old count: 0 on the first connection, so nothing is resent, and 1 or
      // more on later ones. Raising it under mutex_ keeps WaitConnected from missing the
      // notification between its check and its wait.
      if (counts_.connects.fetch_add(1) > 0) registration = registration_;
    }
    connected_cv_.notify_all();
    // A service met again (restarted, or another one at the endpoint)
    // learns who this host is before it has to answer it.
    if (!registration.empty() && loop_ != nullptr) {
      SocketLoop::Parts parts;
      parts.emplace_back(registration.data(), registration.size());
      // Posting from the loop's own thread cannot block on itself: Post only queues, and Run calls
      // SendQueued later in the same round.
      if (loop_->Post(std::move(parts))) {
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
    if (!handshake_failure_said_ && report_ != nullptr) {
      handshake_failure_said_ = true;
      std::fprintf(report_,
                   "transport: the handshake with %s failed (with CURVE: "
                   "the service does not hold the expected key, or does "
                   "not admit this host's key); retrying\n",
                   addr.c_str());
      std::fflush(report_);
    }
  } else if (event == ZMQ_EVENT_DISCONNECTED && !in_session_) {
    counts_.handshake_failures.fetch_add(1);
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    // Cleared so that a failed attempt to reconnect counts as a handshake failure and not as
    // another lost connection.
    in_session_ = false;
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
  c.oneway_undelivered = counts_.oneway_undelivered.load();
  // Without a loop the socket's counts stay zero.
  if (loop_) c.socket = loop_->counters();
  c.multipart = counts_.multipart.load();
  c.delivered = counts_.delivered.load();
  c.undeliverable = counts_.undeliverable.load();
  c.connects = counts_.connects.load();
  c.disconnects = counts_.disconnects.load();
  c.delivered_since_connect = counts_.delivered_since_connect.load();
  c.handshake_failures = counts_.handshake_failures.load();
  c.registrations_resent = counts_.registrations_resent.load();
  return c;
}

}  // namespace kvxhost
