#include "transport/transport_pipe.h"

#include <algorithm>
#include <thread>

#include "commagent/message_fields.h"

namespace kvxhost {

TransportPipe::TransportPipe(HostMsgFactory* factory,
                             const TransportOptions& options, FILE* report)
    : factory_(factory), options_(options), report_(report) {}

TransportPipe::~TransportPipe() { Stop(); }

bool TransportPipe::Open(std::string* error) {
  try {
    loop_ = std::make_unique<SocketLoop>(&context_, zmq::socket_type::dealer,
                                         options_.socket);
  } catch (const std::exception& e) {
    *error = std::string("cannot make the DEALER socket: ") + e.what();
    return false;
  }
  if (!loop_->Connect(options_.endpoint, error)) return false;
  if (report_ != nullptr) {
    std::fprintf(report_, "transport: connecting to %s\n",
                 options_.endpoint.c_str());
    std::fflush(report_);
  }
  loop_->Start([this](SocketLoop::Parts& parts) { OnFrame(parts); },
               [this](uint16_t event, const std::string& addr) {
                 OnEvent(event, addr);
               },
               [this](const SocketLoop::Parts& parts) { OnDropped(parts); });
  return true;
}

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
  if (loop_) loop_->Stop();
}

int32_t TransportPipe::HandleMessage(ESBMessage* message,
                                     IMessageService* sender) {
  if (message == nullptr) return 0;
  if (sender != nullptr) upstream_.store(sender, std::memory_order_release);
  HostMessage* m = static_cast<HostMessage*>(message);

  using namespace commagent;
  const HostItem* mode = m->FindItem(TAG_CALL_MODE);
  const bool oneway = mode != nullptr && mode->HasInt(IDX_CALL_MODE) &&
                      m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE) == CALL_ONEWAY;
  if (mode == nullptr || !mode->HasInt(IDX_CALL_MODE)) {
    counts_.registrations.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    key_ = m->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY);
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
  // The frame is what travels; the message ends here, sent or not.
  m->Release();
  if (encoded != WireStatus::kOk) {
    counts_.encode_failures.fetch_add(1);
    if (oneway) counts_.oneway_undelivered.fetch_add(1);
    return -1;
  }
  SocketLoop::Parts parts;
  parts.emplace_back(frame.data(), frame.size());
  if (loop_ == nullptr || !loop_->Post(std::move(parts))) {
    counts_.refused.fetch_add(1);
    if (oneway) counts_.oneway_undelivered.fetch_add(1);
    return -1;
  }
  return 0;
}

void TransportPipe::OnDropped(const SocketLoop::Parts& parts) {
  // Our own frame, so it parses; only its call mode is wanted.
  WireFrame frame;
  if (parts.size() != 1 ||
      ParseFrame(parts[0].data(), parts[0].size(), &frame) != WireStatus::kOk) {
    return;
  }
  for (int i = 0; i < frame.item_count; ++i) {
    const WireFrame::Item& item = frame.items[i];
    if (item.tag == commagent::TAG_CALL_MODE &&
        ((item.int_mask >> commagent::IDX_CALL_MODE) & 1u) != 0 &&
        item.ints[commagent::IDX_CALL_MODE] == commagent::CALL_ONEWAY) {
      counts_.oneway_undelivered.fetch_add(1);
    }
  }
}

void TransportPipe::OnFrame(SocketLoop::Parts& parts) {
  if (parts.size() != 1) {
    counts_.multipart.fetch_add(1);
    return;
  }
  HostMessage* answer = nullptr;
  if (decoder_.Decode(parts[0].data(), parts[0].size(), factory_, &answer) !=
      WireStatus::kOk) {
    return;  // counted by the decoder
  }
  last_answer_.store(Clock::now().time_since_epoch().count());
  IMessageService* upstream = upstream_.load(std::memory_order_acquire);
  if (upstream == nullptr) {
    counts_.undeliverable.fetch_add(1);
    answer->Release();
    return;
  }
  counts_.delivered.fetch_add(1);
  counts_.delivered_since_connect.fetch_add(1);
  // Ownership: the answer is the component's from here on.
  upstream->HandleMessage(answer, this);
}

void TransportPipe::OnEvent(uint16_t event, const std::string& addr) {
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    // Events and answers come on this one thread, so the reset orders
    // correctly against the answers of the new connection.
    counts_.delivered_since_connect.store(0);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      counts_.connects.fetch_add(1);
    }
    connected_cv_.notify_all();
    if (report_ != nullptr) {
      std::fprintf(report_, "transport: connected to %s\n", addr.c_str());
      std::fflush(report_);
    }
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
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
  if (loop_) c.socket = loop_->counters();
  c.multipart = counts_.multipart.load();
  c.delivered = counts_.delivered.load();
  c.undeliverable = counts_.undeliverable.load();
  c.connects = counts_.connects.load();
  c.disconnects = counts_.disconnects.load();
  c.delivered_since_connect = counts_.delivered_since_connect.load();
  return c;
}

}  // namespace kvxhost
