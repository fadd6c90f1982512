// The next pipe of a component when its services live in other processes:
// each request is encoded and sent to a service process (ROUTER); answers
// come back on the socket it left by, are decoded and handed to the
// component's HandleMessage.
//
// Sockets and threads:
//   * one DEALER per service endpoint, each owned by its own receiving
//     thread (a SocketLoop), with a monitor that tells which are connected.
//     Asynchronous and one-way requests are spread over the connected ones
//     in turn; the registration goes to each. A service that dies takes
//     with it only the requests sent to it and not yet answered.
//   * one DEALER per calling thread for synchronous calls, connected to
//     every endpoint (ZeroMQ spreads its sends over the connected ones).
//     A synchronous call sends its request on it and reads the answer on
//     the caller's own thread, handing it to the component before
//     HandleMessage returns: no thread hand-off on the way. If the answer
//     has not come within sync_wait_ms, the socket is lent to a receiving
//     thread, which delivers the answer whenever it comes (the caller waits
//     in the component, up to its own timeout), and is taken back at the
//     thread's next synchronous call.
//
// The pipe never holds a message. A request is encoded on the caller's
// thread and released there, before HandleMessage returns, whatever becomes
// of its frame; an answer is built from a frame that passed every check and
// handed to the component at once. So a service that stops, restarts or
// answers garbage can cost callers their answers but can neither leak a
// message nor make one be released twice.
//
// A request that cannot be sent (no service connected, the high-water mark
// reached, the send queue full) is released and counted (not_delivered):
// its caller waits for its timeout, as the agent promises that a call
// returns 0 only with the service's answer. With fail_fast set, a
// synchronous or asynchronous one is instead answered at once, through the
// component's own HandleMessage, by an answer that carries the request's
// packet id and call mode and kTagTransport/kIdxNotDelivered = 1 and no
// payload: a caller that knows that field learns promptly that its request
// went nowhere. That answer is made by this pipe and never crosses the
// wire.
//
// Frames that fail the decoder's checks, or answers of more than one part,
// are counted by reason and dropped; nothing of them reaches the component.
//
// The component to answer is the sender of the messages handed in (the
// last non-null one): one component per pipe.
//
// After a lost connection to a service is made again, the pipe sends the
// component's last registration message to it again, so a restarted
// service knows the host.
//
// With CURVE keys (secret_key_file and service_key_file) every connection,
// the callers' own included, completes only with a service that holds the
// secret key of service_key_file and admits this host's key; a handshake
// that fails is counted and the pipe keeps trying.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_TRANSPORT_PIPE_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_TRANSPORT_PIPE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commagent/interfaces.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "transport/not_delivered.h"
#include "transport/zmq/socket_loop.h"
#include "transport/wire_codec.h"

namespace kvxhost {

struct TransportOptions {
  // One endpoint, or several separated by commas: one service each.
  std::string endpoint = "tcp://127.0.0.1:5555";
  SocketOptions socket;
  // How long the host waits for the first connection before it gives up.
  int connect_timeout_ms = 5000;
  // After the callers finish, answers still on their way are awaited until
  // none has come for this long (late ones are then released by the
  // component, and counted).
  int drain_ms = 200;
  // How long a synchronous call reads its answer on its own thread before
  // a receiving thread takes over; 0 sends synchronous requests through the
  // receiving threads like the others. A caller whose timeout is shorter
  // may wait up to this long.
  int sync_wait_ms = 2;
  // 1: a request that cannot be sent gets a not-delivered answer at once
  // (see above); 0: it is released and its caller times out.
  int fail_fast = 0;
  // CURVE: this side's secret certificate; on the host, the service's
  // public certificate; on the service, its allow-list of host keys (a
  // certificate file or a directory of them). Empty: no CURVE.
  std::string secret_key_file;
  std::string service_key_file;
  std::string admit_keys;
};

// The endpoints of a comma-separated list, blanks trimmed, empty ones left
// out.
std::vector<std::string> SplitEndpoints(const std::string& list);

struct TransportCounters {
  // Handed in by the component, by call mode.
  int64_t registrations = 0;  // no call mode: the registration message
  int64_t sync_requests = 0;
  int64_t async_requests = 0;
  int64_t oneway_requests = 0;
  int64_t other_requests = 0;
  int64_t encode_failures = 0;  // no valid frame: released, not sent
  int64_t refused = 0;          // the socket's thread refused the frame
  int64_t direct_sync = 0;      // sync requests sent on the caller's socket
  int64_t not_delivered = 0;    // could not be sent: released, counted
  int64_t fail_fast_answers = 0;  // of them, answered at once (fail_fast)
  // One-way requests whose frame was not sent: not encodable, refused, or
  // dropped by the socket (no connected service, high-water mark).
  int64_t oneway_undelivered = 0;
  SocketLoopCounters socket;    // sent, dropped (would block), ...
  // Coming back.
  int64_t multipart = 0;     // answers of more than one part, dropped
  int64_t delivered = 0;     // answers handed to the component
  int64_t undeliverable = 0;  // no component known yet: released
  int64_t connects = 0;      // completed connections (handshakes)
  int64_t disconnects = 0;   // completed connections lost
  int64_t handshake_failures = 0;  // connections closed before completing
  int64_t registrations_resent = 0;  // after a reconnection
  int64_t delivered_since_connect = 0;  // since the latest connection
  int64_t endpoints = 0;     // services configured
  int64_t connected = 0;     // of them connected now
  int64_t bytes_sent = 0;    // request frames' bytes handed to sockets
};

class TransportPipe final : public PipeMember {
 public:
  // `report` gets the connection lines ("connected to ..."); may be null.
  TransportPipe(HostMsgFactory* factory, const TransportOptions& options,
                FILE* report);
  // Stop().
  ~TransportPipe();
  TransportPipe(const TransportPipe&) = delete;
  TransportPipe& operator=(const TransportPipe&) = delete;

  // Makes the socket, starts connecting and starts the receiving thread.
  // On failure answers false with the reason in *error.
  bool Open(std::string* error);
  // Blocks until a connection has completed (with `all`, one to every
  // endpoint), at most `timeout_ms`.
  bool WaitConnected(int timeout_ms, bool all = false);
  // Blocks until no answer has arrived for `quiet_ms`, at most `max_ms`.
  void WaitQuiet(int quiet_ms, int max_ms);
  // Stops the receiving thread and closes the socket (linger 0). Answers
  // not yet read are dropped unread. Requires: no caller is inside
  // HandleMessage. After Stop, messages handed in are released and counted
  // as refused. Idempotent.
  void Stop();

  TransportCounters counters() const;
  WireCounters wire() const { return decoder_.counters(); }
  // Server key of the last registration message sent; empty before one.
  std::string registered_key() const;
  const std::string& endpoint() const { return options_.endpoint; }

  // IMessageService. Ownership: takes `message` over and releases it before
  // returning. Returns 0 when its frame was sent or queued for sending, -1
  // when the message had no valid frame or could not be sent (a call is
  // then answered at once, as above, unless the pipe has stopped).
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "transport"; }

 private:
  using Clock = std::chrono::steady_clock;
  // One service: its endpoint and the loop that owns its socket.
  struct Link {
    std::string endpoint;
    std::unique_ptr<SocketLoop> loop;
    std::atomic<bool> connected{false};  // set and cleared on its thread
    // Owned by the link's thread (OnEvent).
    bool in_session = false;  // a connection is established
    int64_t sessions = 0;     // connections completed so far
  };
  // A calling thread's own socket for synchronous calls. Used by that
  // thread only, except while lent to links_[0]'s loop.
  struct CallerSocket {
    zmq::socket_t socket;
    GuestSocket guest;
  };

  // Reads one answer frame and hands it on. *packet_id and *mode get the
  // answer's (0 when it was refused).
  void OnFrame(SocketLoop::Parts& parts, int32_t* packet_id = nullptr,
               int32_t* mode = nullptr);
  void OnEvent(Link* link, uint16_t event, const std::string& addr);
  // Sends one frame on a connected link, or answers its call at once.
  int32_t SendOnLink(Outgoing&& message);
  int32_t SyncCall(Outgoing&& message);
  CallerSocket* OwnSocket();
  // Counts a request that could not be sent; with fail_fast, hands the
  // component a not-delivered answer for a call that expects one.
  void NotDelivered(int32_t packet_id, int32_t mode);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const TransportOptions options_;
  FILE* const report_;
  const uint64_t serial_;  // tells this pipe's caller sockets apart
  SocketOptions socket_options_;  // with the CURVE keys; set by Open
  zmq::context_t context_{1};
  std::vector<std::unique_ptr<Link>> links_;  // set by Open

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable connected_cv_;
  std::string key_;
  std::string registration_;  // the last registration's frame
  std::vector<std::unique_ptr<CallerSocket>> caller_sockets_;

  // The decoder counts by reason; thread-safe.
  WireDecoder decoder_;

  // Atomic: written on callers' threads and the receiving threads.
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> next_link_{0};
  std::atomic<IMessageService*> upstream_{nullptr};
  std::atomic<Clock::rep> last_answer_{0};
  std::atomic<bool> handshake_failure_said_{false};
  struct AtomicCounters {
    std::atomic<int64_t> registrations{0}, sync_requests{0}, async_requests{0},
        oneway_requests{0}, other_requests{0}, encode_failures{0},
        refused{0}, direct_sync{0}, direct_received{0}, not_delivered{0},
        fail_fast_answers{0},
        not_sent{0}, oneway_undelivered{0}, multipart{0}, delivered{0},
        undeliverable{0},
        connects{0}, disconnects{0}, delivered_since_connect{0},
        bytes_sent{0}, handshake_failures{0}, registrations_resent{0};
  } counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_TRANSPORT_PIPE_H_
