/*
 * Runs one ZeroMQ socket on a thread of its own. Other threads hand messages in through Post,
 * which queues them and signals an eventfd; Run polls the socket, the eventfd and a monitor socket
 * together and does the receiving, sending and callbacks itself. A ZeroMQ socket must not be used
 * by two threads at once, so Bind and Connect belong before Start, and Stop joins the thread
 * before it closes the sockets.
 */
#include "transport/socket_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kvxhost {

namespace {

// Incoming messages read per wake-up before queued sends get their turn.
constexpr int kReceiveBatch = 256;

// Gives each loop its own inproc monitor address, so that several loops on one context do not
// collide.
std::atomic<uint64_t> monitor_serial{0};

}  // namespace

SocketLoop::SocketLoop(zmq::context_t* context, zmq::socket_type type,
                       const SocketOptions& options)
    : options_(options),
      is_router_(type == zmq::socket_type::router),
      socket_(*context, type),
      monitor_(*context, zmq::socket_type::pair) {
  // Unsent messages are discarded on close, so ending the context does not wait for an absent
  // peer.
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::sndhwm, options.send_hwm);
  socket_.set(zmq::sockopt::rcvhwm, options.receive_hwm);
  socket_.set(zmq::sockopt::reconnect_ivl, options.reconnect_ms);
  socket_.set(zmq::sockopt::reconnect_ivl_max, options.reconnect_max_ms);
  // libzmq disconnects a peer that sends a larger part, so ReceiveSome does not see it.
  socket_.set(zmq::sockopt::maxmsgsize, kMaxInboundBytes);
  if (options.heartbeat_ms > 0) {
    socket_.set(zmq::sockopt::heartbeat_ivl, options.heartbeat_ms);
    socket_.set(zmq::sockopt::heartbeat_timeout, options.heartbeat_timeout_ms);
  }
  socket_.set(zmq::sockopt::handshake_ivl, options.handshake_ms);
  if (is_router_) {
    // Without this a ROUTER silently drops messages to unknown or full peers; with it the send
    // fails and SendQueued can count the reason.
    socket_.set(zmq::sockopt::router_mandatory, 1);
  } else {
    // Messages go only to completed connections. While there is none, a send would block and is
    // counted, instead of piling up for a peer that may not come.
    socket_.set(zmq::sockopt::immediate, 1);
  }
  const CurveKeys& curve = options.curve;
  if (curve.enabled()) {
    // Z85 text of 40 characters is accepted for every key option.
    auto key = [this](int option, const std::string& z85) {
      if (zmq_setsockopt(socket_.handle(), option, z85.data(), z85.size()) !=
          0) {
        throw zmq::error_t();
      }
    };
    if (is_router_) {
      // The server side presents its own key pair and leaves admission to the context's ZAP
      // handler; a client must know the server's public key beforehand.
      socket_.set(zmq::sockopt::curve_server, 1);
      socket_.set(zmq::sockopt::zap_domain, "commagent");
    } else {
      key(ZMQ_CURVE_SERVERKEY, curve.server_key);
    }
    key(ZMQ_CURVE_PUBLICKEY, curve.public_key);
    key(ZMQ_CURVE_SECRETKEY, curve.secret_key);
  }
  monitor_.set(zmq::sockopt::linger, 0);

  // The monitor is attached before any bind or connect, so the first
  // connection's events are seen too.
  const std::string monitor_addr =
      "inproc://kvx-socket-monitor-" + std::to_string(monitor_serial++);
  if (zmq_socket_monitor(socket_.handle(), monitor_addr.c_str(),
                         ZMQ_EVENT_ALL) != 0) {
    throw zmq::error_t();
  }
  monitor_.connect(monitor_addr);

  // Non-blocking, so a read in Run cannot stall the thread when the count is already zero.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

SocketLoop::~SocketLoop() {
  Stop();
  // Closed only after Stop has joined the thread that polls it.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool SocketLoop::Bind(const std::string& endpoint, std::string* bound,
                      std::string* error) {
  try {
    socket_.bind(endpoint);
    // The resolved address, which matters when the endpoint asked for a wildcard port.
    if (bound != nullptr) *bound = socket_.get(zmq::sockopt::last_endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot bind " + endpoint + ": " + e.what();
    return false;
  }
}

bool SocketLoop::Connect(const std::string& endpoint, std::string* error) {
  try {
    // Success means only that the endpoint was accepted; libzmq connects in the background and
    // reports the outcome as monitor events.
    socket_.connect(endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot connect to " + endpoint + ": " + e.what();
    return false;
  }
}

void SocketLoop::Start(OnMessage on_message, OnEvent on_event,
                       OnDropped on_dropped) {
  // The callbacks are set before the thread exists, so it reads them without a lock.
  on_message_ = std::move(on_message);
  on_event_ = std::move(on_event);
  on_dropped_ = std::move(on_dropped);
  thread_ = std::thread([this] { Run(); });
}

// True means queued, not sent: the thread may still drop the message later and report it through
// on_dropped_.
bool SocketLoop::Post(Parts parts) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) {
      after_stop_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (queue_.size() >= static_cast<size_t>(options_.max_queued)) {
      queue_full_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(parts));
    // The thread takes the whole queue at once after reading the eventfd,
    // so only the push that finds it empty needs to wake it.
    if (!was_empty) return true;
  }
  // Written after the lock is let go; the signal is not lost, because the eventfd keeps its count
  // until Run reads it.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void SocketLoop::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    // stopping_ turns Post away and makes Run return; stopped_, set at the end, makes later calls
    // return early.
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  zmq_socket_monitor(socket_.handle(), nullptr, 0);
  monitor_.close();
  socket_.close();
  std::lock_guard<std::mutex> guard(mutex_);
  after_stop_.fetch_add(static_cast<int64_t>(queue_.size()),
                        std::memory_order_relaxed);
  queue_.clear();
  stopped_ = true;
}

void SocketLoop::Run() {
  zmq_pollitem_t items[3] = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, wake_fd_, ZMQ_POLLIN, 0},
      {monitor_.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    if (zmq_poll(items, 3, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      return;  // the context is being terminated
    }
    if (items[1].revents & ZMQ_POLLIN) {
      // The eventfd is cleared before SendQueued takes the queue. In the other order, a Post
      // between the two would have its signal swallowed and its message left waiting.
      uint64_t ignored = 0;
      [[maybe_unused]] const ssize_t n =
          ::read(wake_fd_, &ignored, sizeof ignored);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
    }
    // Events go first, so a handshake already reported is handled before the answers read in the
    // same round.
    if (items[2].revents & ZMQ_POLLIN) ReadMonitor();
    if (items[0].revents & ZMQ_POLLIN) ReceiveSome();
    SendQueued();
  }
}

void SocketLoop::SendQueued() {
  std::deque<Parts> batch;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap keeps Post from waiting on sends, and leaves the queue empty so that the next Post
    // signals again.
    batch.swap(queue_);
  }
  for (Parts& parts : batch) {
    for (size_t i = 0; i < parts.size(); ++i) {
      // All parts but the last carry ZMQ_SNDMORE: of three, i = 0 and 1 do and i = 2 does not.
      const int flags =
          ZMQ_DONTWAIT | (i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
      if (zmq_msg_send(parts[i].handle(), socket_.handle(), flags) < 0) {
        // Refusal comes on the first part: the rest of a message is taken
        // once its first part is.
        if (zmq_errno() == EHOSTUNREACH) {
          unroutable_.fetch_add(1, std::memory_order_relaxed);
        } else {
          would_block_.fetch_add(1, std::memory_order_relaxed);
        }
        // A failed send leaves the part with the caller, so the callback still sees the whole
        // message when its first part was refused.
        if (on_dropped_) on_dropped_(parts);
        break;
      }
      if (i + 1 == parts.size()) sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Takes whole messages until the socket is empty or the batch is used up; what remains makes the
// next poll return at once.
void SocketLoop::ReceiveSome() {
  for (int n = 0; n < kReceiveBatch; ++n) {
    Parts parts;
    zmq::message_t first;
    if (zmq_msg_recv(first.handle(), socket_.handle(), ZMQ_DONTWAIT) < 0) {
      return;
    }
    bool more = first.more();
    parts.push_back(std::move(first));
    while (more) {
      zmq::message_t next;
      // The rest of a message arrives with its first part.
      if (zmq_msg_recv(next.handle(), socket_.handle(), 0) < 0) return;
      more = next.more();
      parts.push_back(std::move(next));
    }
    received_.fetch_add(1, std::memory_order_relaxed);
    if (on_message_) on_message_(parts);
  }
}

void SocketLoop::ReadMonitor() {
  for (;;) {
    zmq::message_t head;
    if (zmq_msg_recv(head.handle(), monitor_.handle(), ZMQ_DONTWAIT) < 0) {
      return;
    }
    zmq::message_t addr;
    if (!head.more() ||
        zmq_msg_recv(addr.handle(), monitor_.handle(), 0) < 0) {
      return;
    }
    uint16_t event = 0;
    // The first monitor frame starts with the 16-bit event number, and the second is the address.
    // The copy avoids an unaligned read.
    if (head.size() >= sizeof event) {
      std::memcpy(&event, head.data(), sizeof event);
    }
    if (on_event_) on_event_(event, addr.to_string());
  }
}

// Each counter is loaded by itself, so a snapshot taken during traffic may mix moments.
SocketLoopCounters SocketLoop::counters() const {
  SocketLoopCounters c;
  c.sent = sent_.load();
  c.would_block = would_block_.load();
  c.unroutable = unroutable_.load();
  c.queue_full = queue_full_.load();
  c.after_stop = after_stop_.load();
  c.received = received_.load();
  return c;
}

}  // namespace kvxhost
