// The host side of the ZeroMQ transport (a HostTransport, transport.h):
// each request is encoded and sent to a service process (ROUTER) over
// DEALER sockets; answers come back on the connection the request left by,
// are decoded and handed to the HandleMessage of the component that sent
// it.
//
// Components: every component that hands this pipe a message (its sender)
// gets connections of its own (its entry in a ComponentTableOf, at most
// kMaxComponents of them): the answers that come back on them are its own,
// whatever packet ids other components use.
// The connections made by Open are the first component's; a later one's
// are made when it first hands in a message, which waits up to
// connect_timeout_ms for one of them to connect.
//
// Sockets and threads, per component:
//   * one DEALER per service endpoint, each owned by its own receiving
//     thread (a ZmqSocketLoop), with a monitor that tells which are connected.
//     Asynchronous and one-way requests are spread over the connected ones
//     in turn; the registration goes to each. A service that dies takes
//     with it only the requests sent to it and not yet answered.
//   * one DEALER per calling thread and service endpoint (its own socket)
//     for synchronous calls and, with own_socket_calls, asynchronous and
//     one-way requests, which go to the connected endpoints in turn. A
//     synchronous call sends its request on it and reads the answer on the
//     caller's own thread, handing it to the component before
//     HandleMessage returns: no thread hand-off on the way. An
//     asynchronous or one-way request is sent on it from the caller's
//     thread, which then reads and hands on whatever answers wait there.
//     Whatever comes while the thread is not in the pipe (the answer of a
//     synchronous call later than sync_wait_ms, those of asynchronous
//     calls) is read by the receiving thread of the endpoint's link, its
//     fallback reader. The thread and the reader hand the socket over by
//     its atomic state word, and whoever lets go of it first reads what
//     waits (ZMQ_EVENTS): the socket loop's shared sockets
//     (zmq_socket_loop.h) state the rules. A thread that has only made
//     synchronous calls on a socket keeps it unwatched while its calls are
//     answered in time, so the reader is not woken by its answers. A
//     request its own socket cannot take at once (not connected yet, or
//     full) goes through the link instead, and so does every request of a
//     receiving thread, and one a component sends from the HandleMessage
//     that hands it an answer read on the socket its thread holds: no
//     thread waits for a socket it holds itself. A thread's sockets outlive
//     it: the first call of a later thread takes over those of one that
//     has ended (CallerSockets::thread), so they number the threads that
//     called at once, however many come and go.
//
// Backpressure: a request that finds its connection's queue full waits in
// the socket loop's backlog, in order, and its caller is held back while
// the loop holds max_queued messages (ZmqSocketLoop); only a request that
// cannot go within send_timeout_ms is not delivered (below).
//
// The pipe never holds a message. A request is encoded on the caller's
// thread and released there, before HandleMessage returns, whatever becomes
// of its frame; an answer is built from a frame that passed every check and
// handed to the component at once. So a service that stops, restarts or
// answers garbage can cost callers their answers but can neither leak a
// message nor make one be released twice.
//
// A request that cannot be sent (no service connected, or none taking it
// within send_timeout_ms) is not delivered, the same way on every
// transport (host_send.h): released and counted, and with fail_fast a call
// is answered at once through its component by a not-delivered answer
// (not_delivered.h) made by this pipe, which never crosses the wire.
//
// Frames that fail the decoder's checks, or answers of more than one part,
// are counted by reason and dropped; nothing of them reaches the component.
//
// After a lost connection to a service is made again, the pipe sends the
// component's last registration message to it again, so a restarted
// service knows the host.
//
// With CURVE keys (secret_key_file and service_key_file) every connection,
// the callers' own included, completes only with a service that holds the
// secret key of service_key_file and admits this host's key; a handshake
// that fails is counted and the pipe keeps trying.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_PIPE_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_PIPE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commagent/interfaces.h"
#include "objects/counter.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "objects/thread_annotations.h"
#include "transport/answer_clock.h"
#include "transport/component_table.h"
#include "transport/host_send.h"
#include "transport/not_delivered.h"
#include "transport/request_kind.h"
#include "transport/transport.h"
#include "transport/wire_codec.h"
#include "transport/zmq/zmq_socket_loop.h"

namespace kvxhost {

// With the shared options (connect_timeout_ms, drain_ms, fail_fast).
struct ZmqPipeOptions : TransportOptions {
  // One endpoint, or several separated by commas: one service each.
  std::string endpoint = "tcp://127.0.0.1:5555";
  ZmqSocketOptions socket;
  // 1: asynchronous and one-way requests go on the calling thread's own
  // socket (as synchronous calls do) instead of through the links'
  // receiving threads.
  int own_socket_calls = 0;
  // How long a synchronous call reads its answer on its own thread before
  // a receiving thread takes over; 0 sends synchronous requests through the
  // receiving threads like the others. A caller whose timeout is shorter
  // may wait up to this long.
  int sync_wait_ms = 2;
  // Connections (each with its own receiving thread) per service endpoint
  // and component; requests are spread over them in turn. The
  // registration goes on the first of each endpoint only.
  int links_per_service = 1;
  // CURVE: this side's secret certificate; on the host, the service's
  // public certificate; on the service, its allow-list of host keys (a
  // certificate file or a directory of them). Empty: no CURVE.
  std::string secret_key_file;
  std::string service_key_file;
  std::string admit_keys;
};

// Handed in by the components: the rows every host transport has
// (HostSendCounters; `refused` also counts frames a socket's thread
// refused), and these.
struct ZmqPipeCounters : HostSendCounters {
  Counter direct_sync;      // sync requests sent on the caller's socket
  Counter direct_async;     // async and one-way requests sent there
  ZmqSocketLoopCounters socket;    // sent, dropped (would block), ... of all
  // Coming back. Bumped by the receiving threads, on lines apart from the
  // callers' counts above (alignas), which every call bumps.
  alignas(64) Counter multipart;  // answers of more than one part, dropped
  Counter delivered;     // answers handed to their component
  Counter undeliverable;  // no component to hand it to: released
  Counter connects;      // completed connections (handshakes)
  Counter disconnects;   // completed connections lost
  Counter handshake_failures;  // connections closed before completing
  Counter registrations_resent;  // after a reconnection
  Counter delivered_since_connect;  // since the latest connection
  Counter endpoints;     // services configured
  Counter connected;     // of them connected now (the first component's)
  // Bumped by the callers, apart from the receiving threads' counts.
  alignas(64) Counter bytes_sent;  // request frames' bytes handed to sockets
  Counter components;    // components joined (each its own connections)
  // Calling threads' sets of own sockets made. A thread's first call takes
  // over the set of a thread that has ended, if there is one, so threads
  // that come and go add no sockets: this stays at the most threads that
  // called at once.
  Counter caller_socket_sets;
};

class ZmqPipe final : public HostTransport {
 public:
  // Each component costs its own sockets and threads: past this many, a
  // component's messages are refused (counted).
  static constexpr uint32_t kMaxComponents = 16;

  // `report` gets the connection lines ("connected to ..."); may be null.
  ZmqPipe(HostMsgFactory* factory, const ZmqPipeOptions& options,
                FILE* report);
  // Stop().
  ~ZmqPipe();
  ZmqPipe(const ZmqPipe&) = delete;
  ZmqPipe& operator=(const ZmqPipe&) = delete;

  // HostTransport (the contract of each: transport.h).
  // Open makes the first component's sockets, starts connecting and
  // starts their receiving threads; it does not wait for a connection.
  bool Open(std::string* error) override;
  bool WaitConnected(int timeout_ms, bool all = false) override;
  // Names the endpoints, and the handshakes that failed when any did.
  std::string NotConnectedLine(int timeout_ms) const override;
  void WaitQuiet(int quiet_ms, int max_ms) override;
  // Stops the receiving threads and closes the sockets (linger 0).
  void Stop() override;
  HostBooks books() const override;

  // The pipe's counts with its links' summed in `socket`; socket.sent and
  // socket.received include the callers' own sockets (direct_sync is the
  // share of socket.sent that went on them).
  ZmqPipeCounters counters() const;
  WireCounters wire() const { return decoder_.counters(); }
  // Server key of the last registration message sent; empty before one.
  std::string registered_key() const;
  const std::string& endpoint() const override { return options_.endpoint; }
  // No endpoint connected (the first component's links).
  std::string NotReady() const override;

  // IMessageService, as HostTransport: the shared opening (host_send.h),
  // then the frame goes on a connected link (or the caller's own socket).
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "transport"; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Upstream;
  // One service of one component: its endpoint and the loop that owns the
  // socket.
  struct Link {
    std::string endpoint;
    Upstream* owner = nullptr;  // whose answers come back on it
    size_t index = 0;           // among all links of the pipe
    bool primary = false;       // the first of its endpoint: registers
    std::unique_ptr<ZmqSocketLoop> loop;
    std::atomic<bool> connected{false};  // set and cleared on its thread
    // Owned by the link's thread (OnEvent).
    bool in_session = false;  // a connection is established
    int64_t sessions = 0;     // connections completed so far
    // Answers of the read in progress, decoded and not handed on yet (see
    // OnFrame). Owned by the link's thread; empty between reads.
    std::vector<HostMessage*> read_;
  };
  // A component's connections and registration. Links are constant once
  // the entry is published.
  struct Upstream {
    // Set once, when a component claims the entry; read by the receiving
    // threads. Null: not claimed yet (answers are released, counted).
    std::atomic<IMessageService*> component{nullptr};
    std::vector<std::unique_ptr<Link>> links;
    std::atomic<uint64_t> next_link{0};
    // Guarded by the pipe's mutex_ (not annotated: an entry does not know
    // its pipe, so the analysis cannot name that mutex from here).
    std::string key;
    std::string registration;  // the last registration's frame
  };
  // A calling thread's own socket to one link's endpoint, shared with that
  // link's loop as its fallback reader (SharedSocket's rules).
  struct CallerSocket {
    zmq::socket_t socket;
    SharedSocket shared;
    // Owned by the calling thread. The socket carried an asynchronous or
    // one-way request: answers may come at any time, so the loop watches it
    // whenever the thread lets go.
    bool watched = false;
    // While the thread holds it: the one it held before (t_held_).
    CallerSocket* outer = nullptr;
  };
  static thread_local CallerSocket* t_held_;
  // Whether a calling thread has ended: set (release) by the destructor of
  // the thread's t_mark_, read (acquire) by a later thread before it takes
  // over the thread's CallerSockets. Shared by the thread and its sets, so
  // it outlives either.
  struct ThreadMark {
    std::atomic<bool> ended{false};
  };
  struct ThreadMarkHolder {
    std::shared_ptr<ThreadMark> mark;  // made by the thread's first call
    ~ThreadMarkHolder() {
      if (mark) mark->ended.store(true, std::memory_order_release);
    }
  };
  static thread_local ThreadMarkHolder t_mark_;
  // A calling thread's caller sockets of this pipe, by link index.
  struct CallerSockets {
    std::vector<std::unique_ptr<CallerSocket>> by_link;
    // The thread they are for; replaced, under the pipe's mutex_, by the
    // thread that takes them over once it has ended. Everything the ended
    // thread wrote in them (its sockets' fields, `watched`) happened
    // before its mark's `ended`, which the new one reads first.
    std::shared_ptr<ThreadMark> thread;
  };
  // What an answer handed to its component was for.
  struct AnswerKey {
    int32_t packet_id = 0;
    int32_t call_mode = 0;
  };

  // The entry of `sender`: found, the spare one Open made, or made now.
  // Null when the table is full or the sockets cannot be made.
  Upstream* UpstreamOf(IMessageService* sender) KVXH_EXCLUDES(mutex_);
  // Makes a component's links and starts them.
  std::unique_ptr<Upstream> MakeUpstream(std::string* error)
      KVXH_EXCLUDES(mutex_);
  // Decodes one answer frame of `up`'s connections and hands it to its
  // component; answers what it handed on (zeros when nothing). With
  // `held`, the answer is kept there instead, for HandOn at the end of the
  // read: a read's answers are decoded first and handed on together, so a
  // caller woken for one of them finds its next ones already there rather
  // than parking again for each.
  AnswerKey OnFrame(ZmqSocketLoop::Parts& parts, Upstream* up,
                    std::vector<HostMessage*>* held = nullptr);
  // Hands the answers in *held to `up`'s component in order; empties it.
  void HandOn(Upstream* up, std::vector<HostMessage*>* held);
  void OnEvent(Link* link, uint16_t event, const std::string& addr);
  // Posts a registration's frame to the first link of each endpoint.
  int32_t Register(Upstream* up, Outgoing& frame);
  // Sends one frame on `link` (null: the next connected one), or answers
  // its call at once.
  int32_t SendOnLink(Upstream* up, Outgoing&& message, Link* link = nullptr);
  int32_t SyncCall(Upstream* up, Outgoing&& message);
  // An asynchronous or one-way request on the caller's own socket.
  int32_t OwnSocketSend(Upstream* up, Outgoing&& message);
  // Takes the caller's socket (Take); false when it is closed, or held by
  // this thread further up its stack (a component sending from an answer's
  // HandleMessage): the request then goes through the link.
  bool TakeOwn(CallerSocket* own);
  // Lets go of the caller's socket, reading what waits there (Give).
  void GiveOwn(Link* link, CallerSocket* own, bool watch,
               bool read_to_end = false);
  // The next connected link of `up`, in turn; null when none is.
  Link* NextConnected(Upstream* up);
  CallerSocket* OwnSocket(const Link& link);
  // This thread's socket to `link`'s endpoint; null for none (no link, or
  // a receiving thread's).
  CallerSocket* OwnSocketFor(const Link* link);
  // Counts a request that could not be sent; with fail_fast, hands the
  // component a not-delivered answer for a call that expects one.
  void NotDelivered(Upstream* up, int32_t packet_id, int32_t mode) {
    send_.NotDelivered(up->component.load(std::memory_order_acquire),
                       packet_id, mode);
  }
  // HostSend's steps for one request (HandleMessage).
  struct Steps;
  bool AllConnected(const Upstream& up, bool all) const;

  // Constant after construction.
  HostMsgFactory* const factory_;
  const ZmqPipeOptions options_;
  FILE* const report_;
  const uint64_t serial_;  // tells this pipe's caller sockets apart
  // Set by Open.
  ZmqSocketOptions socket_options_;  // with the CURVE keys
  std::vector<std::string> endpoints_;
  zmq::context_t context_{1};
  // The connections Open made.
  Upstream* first_ KVXH_GUARDED_BY(mutex_) = nullptr;

  ComponentTableOf<Upstream, kMaxComponents> upstreams_;

  // Lock order: upstreams_'s own mutex, then this one (UpstreamOf's make()
  // takes the spare entry under both); never this one and then a join of
  // upstreams_ (UpstreamOf excludes it).
  mutable Mutex mutex_ KVXH_ACQUIRED_AFTER(upstreams_.join_mutex());
  std::condition_variable connected_cv_;
  // Open's, until a component claims it.
  std::unique_ptr<Upstream> spare_ KVXH_GUARDED_BY(mutex_);
  size_t links_made_ KVXH_GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<CallerSockets>> caller_sockets_
      KVXH_GUARDED_BY(mutex_);

  // The decoder counts by reason; thread-safe.
  WireDecoder decoder_;

  // Atomic: written on callers' threads and the receiving threads.
  AnswerClock answer_clock_;  // marked by the receiving threads
  std::atomic<bool> handshake_failure_said_{false};
  ZmqPipeCounters counts_;  // the fields summed over links stay 0 here
  // The shared opening, its counts in counts_ and the stop flag (set by
  // Stop; read by callers and the receiving threads).
  HostSend send_{factory_, this, options_.fail_fast, &counts_};
  Counter direct_received_;   // answers read on callers' sockets
  Counter not_sent_;          // requests no link was connected for
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_PIPE_H_
