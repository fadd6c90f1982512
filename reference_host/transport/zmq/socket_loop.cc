/*
 * Runs one ZeroMQ socket on a thread of its own, since a libzmq socket may not be used by two
 * threads at once. Other threads hand over messages through a mutex-guarded queue and an eventfd;
 * the thread polls both along with a monitor socket and any lent guest sockets, and passes what
 * arrives to the callbacks given to Start. Bind or Connect comes before Start, while the caller
 * still has the socket to itself. Stop joins the thread before it closes anything, and what is
 * still queued then is counted, not sent.
 */
#include "transport/zmq/socket_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kvxhost {

namespace {

// Incoming messages read per wake-up before queued sends get their turn.
constexpr int kReceiveBatch = 256;

// An inproc name can be bound once per context, so loops that share a context each need a
// different monitor address.
std::atomic<uint64_t> monitor_serial{0};

// The loop whose thread this is; null on every other thread.
thread_local const SocketLoop* t_running_loop = nullptr;

}  // namespace

// Must run before bind or connect: libzmq applies most options only to connections made
// afterwards. Throws zmq::error_t when an option is refused.
void ApplySocketOptions(zmq::socket_t& socket, bool is_router,
                        const SocketOptions& options) {
  // Closing the socket discards unsent messages, so ending the context does not wait for a peer
  // that reads nothing.
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndhwm, options.send_hwm);
  socket.set(zmq::sockopt::rcvhwm, options.receive_hwm);
  socket.set(zmq::sockopt::reconnect_ivl, options.reconnect_ms);
  socket.set(zmq::sockopt::reconnect_ivl_max, options.reconnect_max_ms);
  socket.set(zmq::sockopt::maxmsgsize, kMaxInboundBytes);
  if (options.heartbeat_ms > 0) {
    socket.set(zmq::sockopt::heartbeat_ivl, options.heartbeat_ms);
    socket.set(zmq::sockopt::heartbeat_timeout, options.heartbeat_timeout_ms);
  }
  socket.set(zmq::sockopt::handshake_ivl, options.handshake_ms);
  if (is_router) {
    // Without this a ROUTER silently drops a message for an unknown or full peer. With it the send
    // fails, which is what lets SendOne count the loss and call on_dropped_.
    socket.set(zmq::sockopt::router_mandatory, 1);
  } else {
    // Messages go only to completed connections. With none, a send fails at once in SendOne
    // instead of piling up for a peer that may never appear.
    socket.set(zmq::sockopt::immediate, 1);
  }
  const CurveKeys& curve = options.curve;
  if (curve.enabled()) {
    // Z85 text of 40 characters is accepted for every key option.
    auto key = [&socket](int option, const std::string& z85) {
      if (zmq_setsockopt(socket.handle(), option, z85.data(), z85.size()) !=
          0) {
        throw zmq::error_t();
      }
    };
    if (is_router) {
      socket.set(zmq::sockopt::curve_server, 1);
      socket.set(zmq::sockopt::zap_domain, "commagent");
    } else {
      key(ZMQ_CURVE_SERVERKEY, curve.server_key);
    }
    key(ZMQ_CURVE_PUBLICKEY, curve.public_key);
    key(ZMQ_CURVE_SECRETKEY, curve.secret_key);
  }
}

SocketLoop::SocketLoop(zmq::context_t* context, zmq::socket_type type,
                       const SocketOptions& options)
    : options_(options),
      is_router_(type == zmq::socket_type::router),
      socket_(*context, type),
      monitor_(*context, zmq::socket_type::pair) {
  ApplySocketOptions(socket_, is_router_, options);
  monitor_.set(zmq::sockopt::linger, 0);

  // The monitor is attached before any bind or connect, so the first
  // connection's events are seen too. Only connection events are asked for
  // (each comes once per connection, never per frame), so the monitor stays
  // quiet on the hot path.
  const std::string monitor_addr =
      "inproc://kvx-socket-monitor-" + std::to_string(monitor_serial++);
  if (zmq_socket_monitor(socket_.handle(), monitor_addr.c_str(),
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED |
                             ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                             ZMQ_EVENT_DISCONNECTED |
                             ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                             ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                             ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                             ZMQ_EVENT_ACCEPT_FAILED) != 0) {
    throw zmq::error_t();
  }
  monitor_.connect(monitor_addr);

  // Nonblocking, so the read in Run cannot stall the thread. Writes add up in one counter, so
  // several wake-ups before a read cost one pass.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  queue_.reserve(64);
  batch_.reserve(64);
}

// The thread polls wake_fd_ until Stop has joined it, so the descriptor is closed only afterwards.
SocketLoop::~SocketLoop() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool SocketLoop::Bind(const std::string& endpoint, std::string* bound,
                      std::string* error) {
  try {
    socket_.bind(endpoint);
    // The endpoint as resolved by libzmq: for a wildcard port it holds the port really taken.
    if (bound != nullptr) *bound = socket_.get(zmq::sockopt::last_endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot bind " + endpoint + ": " + e.what();
    return false;
  }
}

bool SocketLoop::Connect(const std::string& endpoint, std::string* error) {
  try {
    socket_.connect(endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot connect to " + endpoint + ": " + e.what();
    return false;
  }
}

// The callbacks are stored before the thread exists, so it reads them without a lock. They all run
// on that thread, and a slow one delays both reading and sending.
void SocketLoop::Start(OnMessage on_message, OnEvent on_event,
                       OnDropped on_dropped) {
  on_message_ = std::move(on_message);
  on_event_ = std::move(on_event);
  on_dropped_ = std::move(on_dropped);
  thread_ = std::thread([this] {
    t_running_loop = this;
    Run();
  });
}

void SocketLoop::Wake() {
  const uint64_t one = 1;
  // The result can be ignored: a write that fails because the counter is full leaves the
  // descriptor readable, so the thread wakes anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool SocketLoop::Post(Parts parts) {
  Outgoing message;
  if (parts.size() > static_cast<size_t>(Outgoing::kMaxParts)) return false;
  for (zmq::message_t& part : parts) {
    message.parts[message.count++] = std::move(part);
  }
  return Post(std::move(message));
}

// True means the message was accepted, not that it was sent: a later failure shows only in the
// counters and on_dropped_. A call from this loop's own callbacks skips the queue, so it can
// overtake messages other threads have queued.
bool SocketLoop::Post(Outgoing&& message) {
  if (t_running_loop == this) {
    // A callback of this loop answering: the socket is ours right now.
    if (stopping_.load(std::memory_order_relaxed)) {
      after_stop_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    SendOne(message);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stop sets stopping_ under this same mutex, so a message is either refused here or already in
    // the queue when Stop counts the leftovers.
    if (stopped_ || stopping_.load(std::memory_order_relaxed)) {
      after_stop_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (queue_.size() >= static_cast<size_t>(options_.max_queued)) {
      queue_full_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(message));
    // The thread takes the whole queue at once after reading the eventfd,
    // so only the push that finds it empty needs to wake it.
    if (!was_empty) return true;
  }
  Wake();
  return true;
}

// From a true return until Reclaim returns, the socket belongs to the loop's thread and its owner
// must not touch it.
bool SocketLoop::Lend(GuestSocket* guest) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_ || stopping_.load(std::memory_order_relaxed)) return false;
    guest->lent = true;
    lend_requests_.push_back(guest);
    guest_changes_.store(true, std::memory_order_release);
  }
  Wake();
  return true;
}

// Blocks until the loop's thread has let go of the socket, so it must not be called from that
// thread: it would wait for itself.
void SocketLoop::Reclaim(GuestSocket* guest) {
  if (!guest->lent) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    // The thread is gone: nobody else touches the socket.
    guest->lent = false;
    return;
  }
  reclaim_requests_.push_back(guest);
  guest_changes_.store(true, std::memory_order_release);
  lock.unlock();
  Wake();
  lock.lock();
  // The thread clears `lent` under the mutex once it let go of the socket
  // (or Stop does, once the thread has ended).
  reclaimed_cv_.wait(lock, [guest] { return !guest->lent; });
}

// Requires mutex_ held. Lends are applied before reclaims, so a guest lent and given back between
// two passes is added and then removed; the other order would leave it in guests_ after its owner
// has it again.
void SocketLoop::TakeGuestChanges() {
  for (GuestSocket* g : lend_requests_) guests_.push_back(g);
  lend_requests_.clear();
  for (GuestSocket* g : reclaim_requests_) {
    for (size_t i = 0; i < guests_.size(); ++i) {
      if (guests_[i] == g) {
        guests_.erase(guests_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    g->lent = false;
  }
  const bool any_reclaimed = !reclaim_requests_.empty();
  reclaim_requests_.clear();
  guest_changes_.store(false, std::memory_order_relaxed);
  if (any_reclaimed) reclaimed_cv_.notify_all();
}

// Must not be called from a callback of this loop, because it joins the thread that runs them. A
// second call after it has finished does nothing.
void SocketLoop::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    stopping_.store(true);
  }
  Wake();
  // Not joinable when Start was never called, for instance after a failed Bind; the sockets are
  // still closed below.
  if (thread_.joinable()) thread_.join();
  zmq_socket_monitor(socket_.handle(), nullptr, 0);
  monitor_.close();
  socket_.close();
  std::lock_guard<std::mutex> guard(mutex_);
  // Post returned true for these messages, and on_dropped_ is not called for them; with three left
  // in the queue, after_stop_ grows by three.
  after_stop_.fetch_add(static_cast<int64_t>(queue_.size()),
                        std::memory_order_relaxed);
  queue_.clear();
  // Sockets still lent go back to their owners.
  for (GuestSocket* g : guests_) g->lent = false;
  for (GuestSocket* g : lend_requests_) g->lent = false;
  for (GuestSocket* g : reclaim_requests_) g->lent = false;
  guests_.clear();
  lend_requests_.clear();
  reclaim_requests_.clear();
  stopped_ = true;
  reclaimed_cv_.notify_all();
}

// items_ holds the socket, the eventfd and the monitor at 0 to 2, then guest i at 3 + i, so
// items_[4] belongs to guests_[1]. The two lists must change together, which is why items_ is
// rebuilt whenever guest changes are taken.
void SocketLoop::Run() {
  constexpr size_t kFixedItems = 3;
  items_ = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, wake_fd_, ZMQ_POLLIN, 0},
      {monitor_.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    if (zmq_poll(items_.data(), static_cast<int>(items_.size()), -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      return;  // the context is being terminated
    }
    // Drained before the queue is looked at: a Post that comes later makes the descriptor readable
    // again. Draining after SendQueued could swallow the wake-up of a message pushed in between
    // and leave it waiting.
    if (items_[1].revents & ZMQ_POLLIN) {
      uint64_t ignored = 0;
      [[maybe_unused]] const ssize_t n =
          ::read(wake_fd_, &ignored, sizeof ignored);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    if (items_[2].revents & ZMQ_POLLIN) ReadMonitor();
    if (items_[0].revents & ZMQ_POLLIN) ReceiveSome(socket_);
    for (size_t i = kFixedItems; i < items_.size(); ++i) {
      if (items_[i].revents & ZMQ_POLLIN) {
        ReceiveSome(*guests_[i - kFixedItems]->socket);
      }
    }
    if (guest_changes_.load(std::memory_order_acquire)) {
      // on_message_ runs below with this mutex held. It may still call Post, which takes no lock
      // on this thread, but Lend or Reclaim there would deadlock.
      std::lock_guard<std::mutex> guard(mutex_);
      // A guest given back may hold answers that came since the poll: they
      // are read before its owner has it again.
      for (GuestSocket* g : reclaim_requests_) ReceiveSome(*g->socket);
      TakeGuestChanges();
      items_.resize(kFixedItems);
      for (GuestSocket* g : guests_) {
        items_.push_back({g->socket->handle(), 0, ZMQ_POLLIN, 0});
      }
    }
    SendQueued();
  }
}

void SocketLoop::SendQueued() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.empty()) return;
    // Sending happens outside the lock, so posting threads do not wait for it. batch_ is empty
    // here, so the two vectors just trade their capacity.
    batch_.swap(queue_);
  }
  for (Outgoing& message : batch_) SendOne(message);
  batch_.clear();
}

void SocketLoop::SendOne(Outgoing& message) {
  for (int i = 0; i < message.count; ++i) {
    // Two parts go out as the first with ZMQ_SNDMORE and the second without, which ends the
    // message.
    const int flags = ZMQ_DONTWAIT | (i + 1 < message.count ? ZMQ_SNDMORE : 0);
    if (zmq_msg_send(message.parts[i].handle(), socket_.handle(), flags) < 0) {
      // Refusal comes on the first part: the rest of a message is taken
      // once its first part is.
      const int error = zmq_errno();
      if (error == EHOSTUNREACH) {
        unroutable_.fetch_add(1, std::memory_order_relaxed);
      } else {
        would_block_.fetch_add(1, std::memory_order_relaxed);
      }
      // A failed send leaves the part untouched, so the callback can still read the routing id in
      // parts[0].
      if (on_dropped_) on_dropped_(message, error);
      return;
    }
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
}

// Only the first part is read without waiting, and false there usually means nothing has arrived.
// libzmq delivers a multipart message whole, so the blocking reads of the other parts find them
// already present.
bool ReceiveMessage(zmq::socket_t& socket, SocketLoop::Parts* parts) {
  parts->clear();
  parts->emplace_back();
  if (zmq_msg_recv((*parts)[0].handle(), socket.handle(), ZMQ_DONTWAIT) < 0) {
    return false;
  }
  bool more = (*parts)[0].more();
  while (more) {
    parts->emplace_back();
    if (zmq_msg_recv(parts->back().handle(), socket.handle(), 0) < 0) {
      return false;
    }
    more = parts->back().more();
  }
  return true;
}

// Stops after kReceiveBatch messages even if more wait; zmq_poll reports the socket again on the
// next pass, so nothing is lost. The callback must not keep a reference to incoming_, which the
// next read clears.
void SocketLoop::ReceiveSome(zmq::socket_t& socket) {
  // One vector for every message read: its capacity stays.
  for (int n = 0; n < kReceiveBatch; ++n) {
    if (!ReceiveMessage(socket, &incoming_)) return;
    received_.fetch_add(1, std::memory_order_relaxed);
    if (on_message_) on_message_(incoming_);
  }
}

// Each event is two frames: the first starts with the 16-bit event number, the second is the
// endpoint address. Reads until none is left.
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
    if (head.size() >= sizeof event) {
      std::memcpy(&event, head.data(), sizeof event);
    }
    if (on_event_) on_event_(event, addr.to_string());
  }
}

// Each counter is loaded on its own, so while the loop runs the values may belong to slightly
// different moments.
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
