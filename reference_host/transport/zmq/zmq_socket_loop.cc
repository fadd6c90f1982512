#include "transport/zmq/zmq_socket_loop.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace kvxhost {

namespace {

// Incoming messages read per wake-up before queued sends get their turn.
constexpr int kReceiveBatch = 256;
// Messages posted by the callbacks of one read that leave together: enough
// that libzmq's I/O thread writes them in one go, few enough that the
// first of them does not wait for a whole read (held back for all of it,
// 8 callers with 16 calls in flight each made about 0.8 of the calls).
constexpr size_t kAnswersTogether = 16;

std::atomic<uint64_t> monitor_serial{0};

// The loop whose thread this is; null on every other thread.
thread_local const ZmqSocketLoop* t_running_loop = nullptr;
// Its address tells the posting threads apart (Outgoing::poster).
thread_local char t_poster = 0;
// Queued messages grouped by poster at most per turn (the grouping costs
// the messages times the groups); a larger batch goes as it was posted.
constexpr size_t kMaxGrouped = 1024;

// The shared sockets' state word is a futex: the owner sleeps on it in Take
// (and CloseShared) while another holds the socket. std::atomic<uint32_t>
// is a plain 32-bit word on Linux.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the state word is waited on as a futex");
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
          expected, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void ApplyZmqSocketOptions(zmq::socket_t& socket, bool is_router,
                        const ZmqSocketOptions& options) {
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndhwm, options.send_hwm);
  socket.set(zmq::sockopt::rcvhwm, options.receive_hwm);
  socket.set(zmq::sockopt::reconnect_ivl, options.reconnect_ms);
  socket.set(zmq::sockopt::reconnect_ivl_max, options.reconnect_max_ms);
  socket.set(zmq::sockopt::connect_timeout, options.connect_attempt_ms);
  socket.set(zmq::sockopt::maxmsgsize, kMaxInboundBytes);
  if (options.heartbeat_ms > 0) {
    socket.set(zmq::sockopt::heartbeat_ivl, options.heartbeat_ms);
    socket.set(zmq::sockopt::heartbeat_timeout, options.heartbeat_timeout_ms);
  }
  socket.set(zmq::sockopt::handshake_ivl, options.handshake_ms);
  if (is_router) {
    socket.set(zmq::sockopt::router_mandatory, 1);
  } else {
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

ZmqSocketLoop::ZmqSocketLoop(zmq::context_t* context, zmq::socket_type type,
                       const ZmqSocketOptions& options)
    : options_(options),
      is_router_(type == zmq::socket_type::router),
      socket_(*context, type),
      monitor_(*context, zmq::socket_type::pair) {
  ApplyZmqSocketOptions(socket_, is_router_, options);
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

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  queue_.reserve(64);
  batch_.reserve(64);
  answered_.reserve(kAnswersTogether);
}

ZmqSocketLoop::~ZmqSocketLoop() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ZmqSocketLoop::Bind(const std::string& endpoint, std::string* bound,
                      std::string* error) {
  try {
    socket_.bind(endpoint);
    if (bound != nullptr) *bound = socket_.get(zmq::sockopt::last_endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot bind " + endpoint + ": " + e.what();
    return false;
  }
}

bool ZmqSocketLoop::Connect(const std::string& endpoint, std::string* error) {
  try {
    socket_.connect(endpoint);
    return true;
  } catch (const zmq::error_t& e) {
    *error = "cannot connect to " + endpoint + ": " + e.what();
    return false;
  }
}

void ZmqSocketLoop::Start(OnMessage on_message, OnEvent on_event,
                       OnDropped on_dropped, OnReadEnd on_read_end) {
  on_message_ = std::move(on_message);
  on_event_ = std::move(on_event);
  on_dropped_ = std::move(on_dropped);
  on_read_end_ = std::move(on_read_end);
  thread_ = std::thread([this] {
    t_running_loop = this;
    // Named for profiles and debuggers: which side's loop this is.
    pthread_setname_np(pthread_self(),
                       is_router_ ? "kvx-router" : "kvx-dealer");
    Run();
  });
}

void ZmqSocketLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool ZmqSocketLoop::Post(Parts parts) {
  Outgoing message;
  if (parts.size() > static_cast<size_t>(Outgoing::kMaxParts)) return false;
  for (zmq::message_t& part : parts) {
    message.parts[message.count++] = std::move(part);
  }
  return Post(std::move(message));
}

bool ZmqSocketLoop::Post(Outgoing&& message) {
  if (t_running_loop == this) {
    // A callback of this loop answering: the socket is ours right now. It
    // never waits for room: the thread that would make it is this one.
    if (stopping_.load(std::memory_order_relaxed)) {
      ++counts_.after_stop;
      return false;
    }
    held_.fetch_add(1);
    if (reading_) {
      // Sent with the others of this read (SendAnswered): libzmq's I/O
      // thread is woken once for them and writes them in one go.
      answered_.push_back(std::move(message));
    } else {
      SendOrKeep(message);
    }
    return true;
  }
  const int64_t bound = options_.max_queued;
  if (held_.load() >= bound) {
    // Full: hold the caller until the thread makes room, or give up. Posts
    // that pass this check together may each add one past the bound.
    ++counts_.held_back;
    const Clock::time_point until =
        Clock::now() + std::chrono::milliseconds(options_.send_timeout_ms);
    MutexLock lock(&room_mutex_);
    held_posts_.fetch_add(1);
    while (held_.load() >= bound && !stopping_.load() &&
           lock.WaitUntil(room_cv_, until)) {
    }
    const bool room = held_.load() < bound || stopping_.load();
    held_posts_.fetch_sub(1);
    if (!room && !stopping_.load()) {
      ++counts_.queue_full;
      return false;
    }
  }
  message.poster = &t_poster;
  {
    MutexLock guard(&mutex_);
    if (stopped_ || stopping_.load(std::memory_order_relaxed)) {
      ++counts_.after_stop;
      return false;
    }
    held_.fetch_add(1);
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(message));
    // The thread takes the whole queue at once after reading the eventfd,
    // so only the push that finds it empty needs to wake it.
    if (!was_empty) return true;
  }
  Wake();
  return true;
}

void ZmqSocketLoop::Released(int64_t n) {
  held_.fetch_sub(n);
  // A held Post raises held_posts_ before it checks held_ under
  // room_mutex_: it either sees this room or is counted here, and the
  // notify, taken under room_mutex_, cannot fall between its check and its
  // wait.
  if (held_posts_.load() > 0) {
    MutexLock guard(&room_mutex_);
    room_cv_.notify_all();
  }
}

bool ZmqSocketLoop::Take(SharedSocket* shared) {
  using S = SharedSocket;
  uint32_t s = shared->state.load(std::memory_order_acquire);
  for (;;) {
    if (s & S::kClosed) return false;
    if (s & (S::kReader | S::kOwner)) {
      // The loop's thread reads it (or, for CloseShared, the owner holds
      // it): say so and sleep until it lets go.
      const uint32_t waiting = s | S::kWaiting;
      if (s != waiting &&
          !shared->state.compare_exchange_weak(s, waiting,
                                               std::memory_order_acquire)) {
        continue;
      }
      FutexWait(&shared->state, waiting);
      s = shared->state.load(std::memory_order_acquire);
      continue;
    }
    if (shared->state.compare_exchange_weak(s, s | S::kOwner,
                                            std::memory_order_acquire)) {
      return true;
    }
  }
}

bool ZmqSocketLoop::OnLoopThread() { return t_running_loop != nullptr; }

bool ZmqSocketLoop::InputWaits(SharedSocket* shared) {
  int events = 0;
  size_t size = sizeof events;
  if (zmq_getsockopt(shared->socket->handle(), ZMQ_EVENTS, &events, &size) !=
      0) {
    return false;  // a closed context: nothing is read any more
  }
  return (events & ZMQ_POLLIN) != 0;
}

void ZmqSocketLoop::Release(SharedSocket* shared, bool watch) {
  using S = SharedSocket;
  // Clears kOwner, kMissed and kWaiting at once.
  const uint32_t prev = shared->state.exchange(watch ? S::kWatch : 0,
                                               std::memory_order_acq_rel);
  if (prev & S::kWaiting) FutexWake(&shared->state);  // CloseShared waits
  if (!watch || ((prev & S::kWatch) && !(prev & S::kMissed))) return;
  // Rule 2 (or a socket newly watched): the loop polls its fd again.
  {
    MutexLock guard(&mutex_);
    if (stopped_ || stopping_.load(std::memory_order_relaxed)) return;
    poll_requests_.push_back(shared);  // within its capacity once warm
    shared_changes_.store(true, std::memory_order_release);
  }
  Wake();
}

void ZmqSocketLoop::CloseShared(SharedSocket* shared) {
  if (!Take(shared)) return;  // closed already
  shared->socket->close();
  const uint32_t prev = shared->state.exchange(SharedSocket::kClosed,
                                               std::memory_order_acq_rel);
  if (prev & SharedSocket::kWaiting) FutexWake(&shared->state);
}

bool ZmqSocketLoop::ReadShared(SharedSocket* shared) {
  using S = SharedSocket;
  uint32_t s = shared->state.load(std::memory_order_acquire);
  for (;;) {
    if ((s & S::kClosed) || !(s & S::kWatch)) return false;  // rule 3
    if (s & S::kOwner) {
      // Rule 2: its fd stays ready while the owner holds it; the owner's
      // Give asks for it again.
      if ((s & S::kMissed) ||
          shared->state.compare_exchange_weak(s, s | S::kMissed,
                                              std::memory_order_acq_rel)) {
        return false;
      }
      continue;
    }
    if (shared->state.compare_exchange_weak(s, s | S::kReader,
                                            std::memory_order_acquire)) {
      break;
    }
  }
  // Rule 1: what still waits is read next turn, without the fd. A read to
  // the end processed libzmq's commands: what comes next signals the fd.
  const bool more =
      !ReceiveSome(*shared->socket, &shared->state) && InputWaits(shared);
  const uint32_t prev = shared->state.fetch_and(~(S::kReader | S::kWaiting),
                                                std::memory_order_acq_rel);
  if (prev & S::kWaiting) {
    // The owner reads what waits at its Give.
    FutexWake(&shared->state);
  } else if (more) {
    still_ready_.push_back(shared);
  }
  return true;
}

void ZmqSocketLoop::TakeSharedChanges() {
  for (SharedSocket* g : poll_requests_) {
    if (std::find(shared_.begin(), shared_.end(), g) == shared_.end()) {
      shared_.push_back(g);
      items_stale_ = true;
    }
  }
  poll_requests_.clear();
  shared_changes_.store(false, std::memory_order_relaxed);
}

void ZmqSocketLoop::RebuildItems() {
  constexpr size_t kFixedItems = 3;
  items_.resize(kFixedItems);
  for (SharedSocket* g : shared_) {
    items_.push_back({nullptr, g->fd, ZMQ_POLLIN, 0});
  }
  items_stale_ = false;
}

void ZmqSocketLoop::Stop() {
  {
    MutexLock guard(&mutex_);
    if (stopped_) return;
    stopping_.store(true);
  }
  {
    MutexLock guard(&room_mutex_);
    room_cv_.notify_all();  // held Posts give up
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  zmq_socket_monitor(socket_.handle(), nullptr, 0);
  monitor_.close();
  socket_.close();
  MutexLock guard(&mutex_);
  // The thread has ended: its backlogs are this thread's now.
  counts_.after_stop +=
      static_cast<int64_t>(queue_.size()) + backlogged_;
  queue_.clear();
  backlog_.messages.clear();
  peer_backlogs_.clear();
  backlogged_ = 0;
  held_.store(0);
  // Shared sockets are their owners' alone from here: the thread, which
  // let go of each before it ended, reads none again.
  shared_.clear();
  ready_.clear();
  poll_requests_.clear();
  stopped_ = true;
}

void ZmqSocketLoop::Run() {
  constexpr size_t kFixedItems = 3;
  items_ = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, wake_fd_, ZMQ_POLLIN, 0},
      {monitor_.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    if (items_stale_) RebuildItems();
    // A DEALER with a backlog waits for room on its socket too.
    items_[0].events = static_cast<short>(
        ZMQ_POLLIN |
        (!is_router_ && !backlog_.messages.empty() ? ZMQ_POLLOUT : 0));
    // Shared sockets with input left over are read again at once.
    const long timeout = ready_.empty() ? PollTimeout(Clock::now()) : 0;
    if (zmq_poll(items_.data(), static_cast<int>(items_.size()), timeout) <
        0) {
      if (zmq_errno() == EINTR) continue;
      return;  // the context is being terminated
    }
    if (items_[1].revents & ZMQ_POLLIN) {
      uint64_t ignored = 0;
      [[maybe_unused]] const ssize_t n =
          ::read(wake_fd_, &ignored, sizeof ignored);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    if (items_[2].revents & ZMQ_POLLIN) ReadMonitor();
    if (items_[0].revents & ZMQ_POLLIN) ReceiveSome(socket_);
    still_ready_.clear();
    for (SharedSocket* g : ready_) {
      if (!ReadShared(g)) unpolled_.push_back(g);
    }
    for (size_t i = kFixedItems; i < items_.size(); ++i) {
      if (items_[i].revents & ZMQ_POLLIN) {
        SharedSocket* g = shared_[i - kFixedItems];
        if (!ReadShared(g)) unpolled_.push_back(g);
      }
    }
    ready_.swap(still_ready_);
    if (!unpolled_.empty()) {
      // Before the owners' requests below, which put back any of these
      // given back meanwhile.
      for (SharedSocket* g : unpolled_) {
        const auto it = std::find(shared_.begin(), shared_.end(), g);
        if (it != shared_.end()) shared_.erase(it);
      }
      unpolled_.clear();
      items_stale_ = true;
    }
    if (shared_changes_.load(std::memory_order_acquire)) {
      MutexLock guard(&mutex_);
      TakeSharedChanges();
    }
    SendQueued();
    turn_due_ = on_turn_ && on_turn_();
  }
}

long ZmqSocketLoop::PollTimeout(Clock::time_point now) {
  if (backlogged_ == 0) return turn_due_ ? 1 : -1;
  if (is_router_) return 1;
  // Woken by ZMQ_POLLOUT when there is room; else when the backlog is due
  // to be dropped (rounded up: a wait of less than a millisecond waits).
  const Clock::time_point due =
      backlog_.moved + std::chrono::milliseconds(options_.send_timeout_ms);
  if (due <= now) return 0;
  if (turn_due_) return 1;
  return static_cast<long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(due - now)
                 .count()) +
         1;
}

void ZmqSocketLoop::SendQueued() {
  // What waited goes first: order is kept per connection.
  if (backlogged_ > 0) FlushBacklogs(Clock::now());
  {
    MutexLock guard(&mutex_);
    if (queue_.empty()) return;
    batch_.swap(queue_);
  }
  SendGrouped();
  batch_.clear();
}

void ZmqSocketLoop::SendGrouped() {
  const size_t n = batch_.size();
  if (n > kMaxGrouped) {
    for (Outgoing& message : batch_) SendOrKeep(message);
    return;
  }
  // Calls of one posting thread go together, in the order it posted them;
  // groups go in the order of their first call, and a message that is not
  // a call (a registration, a one-way request) goes where it was posted,
  // after every call posted before it. The answers then come back grouped
  // by caller: a caller woken for the first of its answers in a read finds
  // the others there, instead of parking again while the answers of the
  // other callers are handed on between its own. Calls of different
  // threads carry no order between them (they are spread over the links
  // in turn anyway). A message taken has its poster cleared.
  size_t start = 0;  // the first message of the current run of calls
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && batch_[i].packet_id != 0) continue;
    // [start, i) are calls: send them grouped, then the barrier at i.
    for (size_t g = start; g < i; ++g) {
      if (batch_[g].poster == nullptr) continue;
      const void* poster = batch_[g].poster;
      for (size_t k = g; k < i; ++k) {
        if (batch_[k].poster != poster) continue;
        batch_[k].poster = nullptr;
        SendOrKeep(batch_[k]);
      }
    }
    if (i < n) SendOrKeep(batch_[i]);
    start = i + 1;
  }
}

int ZmqSocketLoop::TrySend(Outgoing& message) {
  for (int i = 0; i < message.count; ++i) {
    const int flags = ZMQ_DONTWAIT | (i + 1 < message.count ? ZMQ_SNDMORE : 0);
    if (zmq_msg_send(message.parts[i].handle(), socket_.handle(), flags) < 0) {
      // Refusal comes on the first part: the rest of a message is taken
      // once its first part is.
      return zmq_errno();
    }
  }
  return 0;
}

void ZmqSocketLoop::Drop(Outgoing& message, int error) {
  if (error == EHOSTUNREACH) {
    ++counts_.unroutable;
  } else {
    ++counts_.would_block;
  }
  if (on_dropped_) on_dropped_(message, error);
}

void ZmqSocketLoop::SendOrKeep(Outgoing& message) {
  Backlog* backlog = &backlog_;
  if (is_router_ && !peer_backlogs_.empty()) {
    auto it = peer_backlogs_.find(message.parts[0].to_string());
    backlog = it == peer_backlogs_.end() ? nullptr : &it->second;
  }
  if (backlog != nullptr && !backlog->messages.empty()) {
    // Behind others of its connection: it waits its turn.
    ++counts_.waited;
    ++backlogged_;
    backlog->messages.push_back(std::move(message));
    return;
  }
  const int error = TrySend(message);
  if (error == 0) {
    ++counts_.sent;
    Released(1);
    return;
  }
  if (error == EAGAIN) {
    if (is_router_) backlog = &peer_backlogs_[message.parts[0].to_string()];
    backlog->moved = Clock::now();
    ++counts_.waited;
    ++backlogged_;
    backlog->messages.push_back(std::move(message));
    return;
  }
  Drop(message, error);
  Released(1);
}

void ZmqSocketLoop::FlushBacklogs(Clock::time_point now) {
  const auto flush = [this, now](Backlog& b) {
    int64_t left = 0;
    while (!b.messages.empty()) {
      Outgoing& head = b.messages.front();
      const int error = TrySend(head);
      if (error == EAGAIN) break;
      if (error == 0) {
        ++counts_.sent;
      } else {
        Drop(head, error);
      }
      b.messages.pop_front();
      ++left;
      b.moved = now;
    }
    const bool stale =
        !is_router_ && !b.messages.empty() &&
        now - b.moved >= std::chrono::milliseconds(options_.send_timeout_ms);
    if (stale) {
      // Nothing of it went for send_timeout_ms: the peer is gone or stuck.
      for (Outgoing& m : b.messages) Drop(m, EAGAIN);
      left += static_cast<int64_t>(b.messages.size());
      b.messages.clear();
    }
    if (left > 0) {
      backlogged_ -= left;
      Released(left);
    }
  };
  if (!is_router_) {
    flush(backlog_);
    return;
  }
  for (auto it = peer_backlogs_.begin(); it != peer_backlogs_.end();) {
    flush(it->second);
    it = it->second.messages.empty() ? peer_backlogs_.erase(it) : ++it;
  }
}

bool ReceiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>* parts) {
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

bool ZmqSocketLoop::ReceiveSome(zmq::socket_t& socket,
                                const std::atomic<uint32_t>* yield_to) {
  // One vector for every message read: its capacity stays.
  int n = 0;
  bool drained = false;
  reading_ = true;
  for (; n < kReceiveBatch; ++n) {
    if (!ReceiveMessage(socket, &incoming_)) {
      drained = true;
      break;
    }
    ++counts_.received;
    if (on_message_) on_message_(incoming_);
    if (answered_.size() >= kAnswersTogether) SendAnswered();
    if (yield_to != nullptr &&
        (yield_to->load(std::memory_order_relaxed) &
         SharedSocket::kWaiting) != 0) {
      ++n;
      break;  // its owner waits: what is left is the owner's to read
    }
  }
  reading_ = false;
  SendAnswered();
  if (n > 0 && on_read_end_) on_read_end_();
  return drained;
}

void ZmqSocketLoop::SendAnswered() {
  for (Outgoing& message : answered_) SendOrKeep(message);
  answered_.clear();
}

void ZmqSocketLoop::ReadMonitor() {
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

}  // namespace kvxhost
