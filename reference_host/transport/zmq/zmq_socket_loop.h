// One thread that owns one ZeroMQ socket.
//
// A ZeroMQ socket must not be used by two threads at once, yet many threads
// send (callers of the agent, workers of a service) while answers must be
// read as they come. So one thread owns the socket: other threads Post
// frames to a queue and wake it through an eventfd (only the post that finds
// the queue empty writes it); it sends them, reads what arrives and hands
// each incoming message to a callback, and reads the socket's monitor for
// connection events. Other threads may also have it read sockets of their
// own while they are not using them (shared sockets, below).
//
// Shared sockets. A thread may send on a socket of its own (a host's
// caller) and have the loop's thread read what comes back whenever the
// owner does not hold it: the loop is then its fallback reader. Exactly one
// thread uses such a socket at a time, handed over by its atomic state
// word (SharedSocket::state), never by a lock:
//   * the owner uses it only between Take and Give; Take waits while the
//     loop's thread reads it (the reader stops after the message in hand
//     once it sees the owner waiting, hands on what that read got, and
//     lets go);
//   * the loop's thread uses it only while it holds kReader, which it sets
//     only on a socket that is free and watched (kWatch, set by the
//     owner's Give);
//   * the loop's thread polls the socket's raw ZMQ_FD, never the socket,
//     so polling touches nothing of the owner's; the fd is made at the
//     socket's creation and lives as long as it.
// The lost edge: ZMQ_FD signals only that libzmq has commands to process,
// and any use of the socket (a send, a receive, a ZMQ_EVENTS read) may
// process them. So a send can consume the signal of an answer that
// arrived meanwhile, which then sits unread with no fd readiness left to
// announce it. Hence these rules, which together leave no message unread
// while the socket is watched:
//   1. Whoever lets go of the socket reads ZMQ_EVENTS after its last use
//      of it; input that waits is read then, by that holder (Give reads it
//      on the owner's thread before the state word changes hands; the loop
//      keeps the socket on its ready list and reads it again next turn,
//      without waiting for the fd).
//   2. The loop's thread that finds the fd ready while the owner holds the
//      socket marks kMissed and stops polling the fd (it stays ready until
//      the owner uses the socket); the owner's Give that finds kMissed asks
//      the loop to poll it again. Input that comes after the owner's last
//      ZMQ_EVENTS read and before its Give signals the fd anew (libzmq
//      signals whenever a drained pipe gets a message), which the loop then
//      sees, at once or once asked to poll again.
//   3. A socket Given without kWatch is the owner's alone: the loop drops
//      it from its poll set when it next finds it, and nothing reads it
//      until the owner's next Take.
// After Stop the loop's thread reads no shared socket; their owners close
// them (CloseShared, which waits for an owner's hold to end).
//
// Order: each posting thread's messages are sent in the order it posted
// them. Calls (a packet id other than 0) that wait in the queue together go
// grouped by posting thread, so that each caller's answers come back
// together; other messages keep their place among them (SendGrouped).
//
// Backpressure: the thread never blocks on the network. A message the
// socket cannot take at once (the connection's high-water mark reached, no
// completed connection yet) waits, in order, in the backlog of its
// connection (a DEALER's one backlog, or a ROUTER's per peer, so a peer that
// does not read holds up only its own answers), and is tried again when the
// socket becomes writable (a DEALER's ZMQ_POLLOUT; a ROUTER cannot tell
// which peer has room, so its backlogs are tried every millisecond while any
// waits). Messages queued and waiting together are bounded by max_queued: a
// Post that finds the bound reached holds its caller until there is room,
// for at most send_timeout_ms, and is then refused (queue_full).
//   * DEALER: a backlog that has not moved for send_timeout_ms (no send of
//     it succeeded) is dropped whole and each message counted would_block
//     and reported to OnDropped: a dead or absent peer holds no message,
//     and no caller, beyond send_timeout_ms.
//   * ROUTER: a peer's backlog waits as long as the peer is connected; its
//     messages are bounded by what the layer above lets the peer have in
//     flight (the service's budget). When the peer has gone, the socket
//     refuses its messages (EHOSTUNREACH): they are dropped, counted
//     unroutable and reported.
// The layer above owns the consequences of a drop (a caller's timeout, a
// fail_fast answer, a refund).
//
// Socket options, set when the loop is made, and why:
//   * ZMQ_LINGER 0: closing never waits for frames a gone peer will not
//     take, so a host or service shuts down at once whatever the far side
//     is doing. Nothing is lost that matters: no frame holds a message.
//   * ZMQ_SNDHWM / ZMQ_RCVHWM (send_hwm, receive_hwm): a slow or stalled
//     peer holds at most this many frames per connection in either
//     direction in libzmq; past it, messages wait in the loop's backlog
//     (bounded by max_queued, see above) instead of memory growing without
//     bound.
//   * ZMQ_RECONNECT_IVL / ZMQ_RECONNECT_IVL_MAX (reconnect_ms,
//     reconnect_max_ms; 10 and 100 by default): after a connection is lost,
//     the connecting side tries again after reconnect_ms, doubling up to
//     reconnect_max_ms, so a restarted service is found again within about
//     reconnect_max_ms without restarting the host.
//   * ZMQ_HEARTBEAT_IVL / ZMQ_HEARTBEAT_TIMEOUT (heartbeat_ms,
//     heartbeat_timeout_ms; 250 and 1000 by default): a peer that vanished
//     without closing its TCP connection (a machine lost, a cable pulled,
//     a link cut) is declared gone after heartbeat_timeout_ms instead of
//     never; 0 turns heartbeats off.
//   * ZMQ_CONNECT_TIMEOUT (connect_attempt_ms, 250 by default): a
//     connection attempt that has not completed within this long is given
//     up and made again at the reconnect interval, so that a healed link
//     is used within about connect_attempt_ms + reconnect_max_ms instead of
//     at the kernel's SYN backoff.
//   * ZMQ_MAXMSGSIZE (kMaxInboundBytes): a peer that sends a frame larger
//     than this is disconnected before the frame is buffered. It is set
//     a little above the wire encoding's limit, so frames somewhat over
//     that limit still arrive and are counted as too large by the decoder.
//     It caps each part, not a message: libzmq buffers every part of a
//     message before the reader sees any, so a peer that may connect can
//     make the reader hold any number of parts (see docs/transport.md).
//   * ZMQ_HANDSHAKE_IVL (handshake_ms): a connection that has not
//     completed the ZeroMQ handshake (and, with CURVE, authentication)
//     within this long is closed, so idle connections cannot hold
//     descriptors for long.
//   * CURVE (options.curve): with keys, the socket encrypts and
//     authenticates. A ROUTER is the CURVE server: its context's ZAP
//     handler decides which clients are let in. A DEALER is a client that
//     completes the handshake only with the holder of curve.server_key.
//   * ZMQ_IMMEDIATE 1 on a connecting DEALER: frames are queued only to
//     completed connections. While the service is down, sends wait in the
//     backlog for at most send_timeout_ms and are then dropped (counted)
//     instead of piling up in libzmq and reaching a restarted service long
//     after their callers gave up.
//   * ZMQ_ROUTER_MANDATORY 1 on a ROUTER: an answer for a peer that has
//     disconnected is reported (counted as unroutable) instead of being
//     dropped silently.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SOCKET_LOOP_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SOCKET_LOOP_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "objects/counter.h"
#include "objects/thread_annotations.h"
#include "transport/zmq/adaptive_mutex.h"
#include "transport/wire_codec.h"
#include "transport/zmq/curve_keys.h"

namespace kvxhost {

struct ZmqSocketOptions {
  int send_hwm = 1000;
  int receive_hwm = 100;
  // Short on purpose: a restarted service on loopback or a LAN is found
  // again within reconnect_max_ms, and a connection attempt costs little.
  int reconnect_ms = 10;
  int reconnect_max_ms = 100;
  // A peer that went silent is dropped within heartbeat_timeout_ms to
  // heartbeat_timeout_ms + heartbeat_ms; each connection costs a PING and
  // a PONG of a few bytes each per heartbeat_ms.
  int heartbeat_ms = 250;
  int heartbeat_timeout_ms = 1000;
  // One connection attempt is given up after this long and made again
  // after reconnect_ms..reconnect_max_ms, so that after a link heals the
  // service is found again within connect_attempt_ms + reconnect_max_ms,
  // not at the kernel's next SYN retransmission (1 s, then 3, 7, 15, 31 s
  // after the attempt began). Far above a data centre's round trip.
  int connect_attempt_ms = 250;
  int handshake_ms = 3000;
  CurveKeys curve;  // empty: no CURVE
  // Messages queued for the socket's thread and waiting in its backlogs
  // together; past it a Post holds its caller (see above).
  int max_queued = 10000;
  // How long a Post waits for room under max_queued, and how long a
  // DEALER's backlog may stand still before it is dropped. Shorter than a
  // call's timeout (50 ms by default), so a caller learns in time.
  int send_timeout_ms = 20;
};

// Largest inbound frame part a peer may send before it is disconnected: the
// wire's frame limit and a margin, so that frames somewhat over the limit
// still arrive and are counted as too large by the decoder.
constexpr int64_t kMaxInboundBytes =
    static_cast<int64_t>(kWireMaxFrameSize) + 4096;

// Sets the options above on `socket` (a ROUTER gets ZMQ_ROUTER_MANDATORY and
// is the CURVE server, anything else ZMQ_IMMEDIATE and is a CURVE client).
// Throws zmq::error_t when the library refuses.
void ApplyZmqSocketOptions(zmq::socket_t& socket, bool is_router,
                        const ZmqSocketOptions& options);

struct ZmqSocketLoopCounters {
  Counter sent;          // messages the socket took
  Counter would_block;   // dropped: a DEALER's backlog stood still too long
  Counter unroutable;    // dropped: a ROUTER's peer is gone
  Counter queue_full;    // refused by Post: no room within send_timeout_ms
  Counter after_stop;    // refused by Post, or left waiting, at Stop
  Counter received;      // messages read from the socket
  Counter waited;        // messages that waited in a backlog (then sent or not)
  Counter held_back;     // Posts that held their caller for room
};

// One message on its way out: up to three parts, and what the layer above
// needs to act when the socket refuses it (the host: the request's packet
// id and call mode; 0 for none).
struct Outgoing {
  static constexpr int kMaxParts = 3;
  zmq::message_t parts[kMaxParts];
  int count = 0;
  int32_t packet_id = 0;
  int32_t call_mode = 0;
  // Set by Post: which thread posted it (only compared, never read).
  const void* poster = nullptr;
};

// A socket of another thread that the loop's thread reads while its owner
// does not hold it (see Shared sockets above). Made by its owner, who sets
// `socket` and `fd` before the first Take; both are constant afterwards.
struct SharedSocket {
  // State bits.
  static constexpr uint32_t kOwner = 1;    // the owner uses the socket
  static constexpr uint32_t kReader = 2;   // the loop's thread reads it
  static constexpr uint32_t kWaiting = 4;  // the owner waits in Take
  static constexpr uint32_t kMissed = 8;   // the loop stopped polling its fd
  static constexpr uint32_t kWatch = 16;   // the loop reads it while free
  static constexpr uint32_t kClosed = 32;  // closed: nobody takes it again
  zmq::socket_t* socket = nullptr;
  int fd = -1;  // its ZMQ_FD
  // The hand-over word (futex-waited by the owner in Take). kOwner and
  // kReader are never set together.
  std::atomic<uint32_t> state{0};
};

// Reads one whole message from `socket` into *parts (cleared first; its
// capacity stays) without waiting. False when no message is ready or the
// socket fails. The rest of a message arrives with its first part, so only
// the first read may find nothing. Used by the loop's thread and by a
// thread reading a socket of its own.
bool ReceiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>* parts);

class ZmqSocketLoop {
 public:
  using Parts = std::vector<zmq::message_t>;
  // Called on the loop's thread for each incoming message (all its parts).
  using OnMessage = std::function<void(Parts& parts)>;
  // Called on the loop's thread for each monitor event (ZMQ_EVENT_*).
  using OnEvent = std::function<void(uint16_t event, const std::string& addr)>;
  // Called on the loop's thread for each message dropped unsent, with the
  // errno (EAGAIN: a DEALER's backlog stood still for send_timeout_ms;
  // EHOSTUNREACH: a ROUTER's peer is gone). A ROUTER's first part is the
  // routing id.
  using OnDropped = std::function<void(const Outgoing& message, int error)>;
  // Called on the loop's thread after the messages of one read (one
  // socket's ready messages, up to a batch, each handed to OnMessage) have
  // been handed on: the layer above may keep what OnMessage gave it until
  // then and act on the whole read at once.
  using OnReadEnd = std::function<void()>;
  // Called on the loop's thread at the end of each turn, before it waits
  // again: the layer above settles what other threads handed back. True
  // while it needs another turn within a millisecond even if nothing
  // arrives.
  using OnTurn = std::function<bool()>;

  // Makes the socket, sets the options above and attaches a monitor.
  // Throws zmq::error_t when the library refuses (host code, caught by the
  // caller at set-up).
  ZmqSocketLoop(zmq::context_t* context, zmq::socket_type type,
             const ZmqSocketOptions& options);
  // Stop().
  ~ZmqSocketLoop();
  ZmqSocketLoop(const ZmqSocketLoop&) = delete;
  ZmqSocketLoop& operator=(const ZmqSocketLoop&) = delete;

  // Before Start, on the thread that made the loop. On failure answer false
  // with the library's reason in *error. Bind writes the endpoint actually
  // bound (a port given as '*' is resolved) to *bound.
  bool Bind(const std::string& endpoint, std::string* bound,
            std::string* error);
  bool Connect(const std::string& endpoint, std::string* error);

  // Before Start: the turn's end callback (none by default).
  void set_on_turn(OnTurn on_turn) { on_turn_ = std::move(on_turn); }

  // Starts the thread. Requires: Bind or Connect succeeded; called once.
  void Start(OnMessage on_message, OnEvent on_event,
             OnDropped on_dropped = {}, OnReadEnd on_read_end = {});

  // Queues one message for sending. Thread-safe; never blocks on the
  // network, but holds the caller for at most send_timeout_ms while
  // max_queued messages wait. Called on the loop's own thread (from a
  // callback) it never waits: it sends at once, or puts the message in its
  // backlog, and from OnMessage with the others of its read (a few at a
  // time, at the latest when the read ends). False when refused (no room in time, stopped); the frames
  // are then gone.
  bool Post(Outgoing&& message);
  // The same for a message of one or more parts.
  bool Post(Parts parts);

  // The owner's side of a shared socket (see Shared sockets above).
  // Take: the socket is the caller's until Give; waits while the loop's
  // thread reads it (that read stops at the message in hand and hands on
  // what it read). False once the socket is closed (CloseShared): the
  // owner must not touch it.
  static bool Take(SharedSocket* shared);
  // Give: lets go, first reading what waits (rule 1): while ZMQ_EVENTS
  // shows input, each message is read and handed to `read` (a callable
  // taking Parts&) on this thread. With `watch`, the loop's thread reads
  // the socket from then on whenever it is free and hands each message to
  // OnMessage; without, it stays unread until the next Take. `parts` is the
  // owner's buffer for the messages read. `read_to_end`: the owner's last
  // use of the socket was a receive, or a ZMQ_EVENTS read (a zmq_poll),
  // that found nothing, which is the re-check already.
  template <typename Read>
  void Give(SharedSocket* shared, bool watch, Parts* parts, Read&& read,
            bool read_to_end = false) {
    // Read to the end: a receive that finds nothing has processed libzmq's
    // commands, so what comes after it signals the fd again.
    if (!read_to_end && InputWaits(shared)) {
      while (ReceiveMessage(*shared->socket, parts)) read(*parts);
    }
    Release(shared, watch);
  }
  // Any thread, once no loop polls the socket (after their Stop): waits
  // for the owner's hold to end, closes the socket and marks it closed.
  static void CloseShared(SharedSocket* shared);
  // ZMQ_EVENTS of the socket shows input. Only its holder calls it.
  static bool InputWaits(SharedSocket* shared);
  // The calling thread is a loop's (inside one of its callbacks): it may be
  // reading a shared socket as its fallback reader, so it takes none.
  static bool OnLoopThread();

  // Stops and joins the thread and closes the socket (linger 0). Frames
  // still queued or waiting in a backlog are dropped and counted
  // (after_stop). Shared sockets are left to their owners. Idempotent.
  void Stop();

  ZmqSocketLoopCounters counters() const { return counts_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Messages a connection did not take yet, in order, and when the oldest
  // last moved.
  struct Backlog {
    std::deque<Outgoing> messages;
    Clock::time_point moved;
  };
  void Run();
  // The zmq_poll timeout: -1 with no backlog and no turn due, else until
  // the next retry or turn.
  long PollTimeout(Clock::time_point now);
  void SendQueued();
  // Sends batch_ (or keeps in backlogs), calls grouped by poster.
  void SendGrouped();
  // Sends `message`, or puts it at the end of its connection's backlog.
  void SendOrKeep(Outgoing& message);
  // Tries one message on the socket: 0 when taken, else the errno.
  int TrySend(Outgoing& message);
  // Sends what the backlogs hold, in order, as far as the socket takes it;
  // drops a DEALER's backlog that stood still for send_timeout_ms and a
  // gone ROUTER peer's.
  void FlushBacklogs(Clock::time_point now);
  void Drop(Outgoing& message, int error);
  // One message left the loop (sent or dropped): room for a held Post.
  void Released(int64_t n);
  // Reads up to a batch from `socket`; with `yield_to`, stops after the
  // message in hand once its owner waits for it (kWaiting). True when it
  // read to the end (a receive found nothing).
  bool ReceiveSome(zmq::socket_t& socket,
                   const std::atomic<uint32_t>* yield_to = nullptr);
  // Sends (or keeps in backlogs) what the callbacks of a read posted.
  void SendAnswered();
  void ReadMonitor();
  void Wake();
  // The owner's Give after the read: frees the socket, and asks the loop
  // to poll it when it newly watches it or the loop missed its fd.
  void Release(SharedSocket* shared, bool watch) KVXH_EXCLUDES(mutex_);
  // The loop's thread: takes `shared` if free and watched, reads it and
  // lets go (rules 1 and 2). False when it is no longer to be polled.
  bool ReadShared(SharedSocket* shared);
  // Adds the sockets asked to be polled to shared_.
  void TakeSharedChanges() KVXH_REQUIRES(mutex_);
  // Rebuilds items_ from the fixed items and the polled shared sockets.
  void RebuildItems();

  // Constant after construction.
  const ZmqSocketOptions options_;
  const bool is_router_;
  int wake_fd_ = -1;  // eventfd: Post and Stop wake the thread

  // Owned by the loop's thread once started (by the constructing thread
  // before Start and after Stop's join).
  zmq::socket_t socket_;
  zmq::socket_t monitor_;
  OnMessage on_message_;
  OnEvent on_event_;
  OnDropped on_dropped_;
  OnReadEnd on_read_end_;
  OnTurn on_turn_;
  bool turn_due_ = false;  // on_turn_ asked for a turn within a millisecond
  std::thread thread_;
  std::vector<Outgoing> batch_;        // taken from queue_; keeps capacity
  Backlog backlog_;                    // a DEALER's
  // A ROUTER's, by routing id; a peer's entry goes when it empties.
  std::unordered_map<std::string, Backlog> peer_backlogs_;
  int64_t backlogged_ = 0;             // messages in all backlogs
  // Shared sockets the thread polls (by their raw fd), and those it reads
  // again next turn without waiting for the fd (rule 1).
  std::vector<SharedSocket*> shared_;
  std::vector<SharedSocket*> ready_;
  std::vector<SharedSocket*> still_ready_;  // ready_'s next turn
  // socket, eventfd, monitor, then shared_'s fds
  std::vector<zmq_pollitem_t> items_;
  bool items_stale_ = false;  // shared_ changed: rebuild items_
  std::vector<SharedSocket*> unpolled_;  // dropped from shared_ this turn
  Parts incoming_;                     // the message being read
  // Posted by callbacks of one read (answers made at once): sent together,
  // kAnswersTogether at a time and at the read's end. Keeps its capacity.
  bool reading_ = false;
  std::vector<Outgoing> answered_;

  // Adaptive, because every Post and every turn of the thread takes it (on
  // a host, several callers and the receiving thread at once), and each
  // hold is a few pushes or a swap.
  BasicMutex<AdaptiveMutex> mutex_;
  // Swapped with batch_; keeps capacity.
  std::vector<Outgoing> queue_ KVXH_GUARDED_BY(mutex_);
  // Shared sockets to poll (again): Release's requests.
  std::vector<SharedSocket*> poll_requests_ KVXH_GUARDED_BY(mutex_);
  bool stopped_ KVXH_GUARDED_BY(mutex_) = false;

  // Set once by Stop; read by the loop's thread on every wake without the
  // mutex.
  std::atomic<bool> stopping_{false};
  // poll_requests_ is not empty: the thread takes the mutex to apply them.
  std::atomic<bool> shared_changes_{false};

  // Messages queued or in a backlog: raised by Post, lowered by the loop's
  // thread as messages leave (Released). A Post held for room waits on
  // room_cv_ under room_mutex_ and is counted in held_posts_ before it
  // checks held_, so Released takes room_mutex_ and notifies only when one
  // waits. room_mutex_ guards nothing else and is never held with mutex_.
  std::atomic<int64_t> held_{0};
  std::atomic<int> held_posts_{0};
  Mutex room_mutex_;
  std::condition_variable room_cv_;

  ZmqSocketLoopCounters counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SOCKET_LOOP_H_
