// The next pipe of a component when its services live in another process:
// each request is encoded and sent on a DEALER socket to a service process
// (ROUTER); answers come back on the same socket, and one receiving thread
// decodes each and hands it to the component's HandleMessage.
//
// The pipe never holds a message. A request is encoded on the caller's
// thread and released there, before HandleMessage returns, whatever becomes
// of its frame; an answer is built from a frame that passed every check and
// handed to the component at once. So a service that stops, restarts or
// answers garbage can cost callers their answers (they time out) but can
// neither leak a message nor make one be released twice.
//
// Frames that fail the decoder's checks, or answers of more than one part,
// are counted by reason and dropped; nothing of them reaches the component.
//
// The component to answer is the sender of the messages handed in (the
// last non-null one): one component per pipe.
//
// After a lost connection is made again, the pipe sends the component's
// last registration message again, so a restarted service knows the host.
//
// With CURVE keys (secret_key_file and service_key_file) the connection
// completes only with a service that holds the secret key of
// service_key_file and admits this host's key; a handshake that fails is
// counted and the pipe keeps trying.
#ifndef KVX_REFHOST_TRANSPORT_TRANSPORT_PIPE_H_
#define KVX_REFHOST_TRANSPORT_TRANSPORT_PIPE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "commagent/interfaces.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "transport/socket_loop.h"
#include "transport/wire_codec.h"

namespace kvxhost {

struct TransportOptions {
  std::string endpoint = "tcp://127.0.0.1:5555";
  SocketOptions socket;
  // How long the host waits for the first connection before it gives up.
  int connect_timeout_ms = 5000;
  // After the callers finish, answers still on their way are awaited until
  // none has come for this long (late ones are then released by the
  // component, and counted).
  int drain_ms = 200;
  // CURVE: this side's secret certificate; on the host, the service's
  // public certificate; on the service, its allow-list of host keys (a
  // certificate file or a directory of them). Empty: no CURVE.
  std::string secret_key_file;
  std::string service_key_file;
  std::string admit_keys;
};

struct TransportCounters {
  // Handed in by the component, by call mode.
  int64_t registrations = 0;  // no call mode: the registration message
  int64_t sync_requests = 0;
  int64_t async_requests = 0;
  int64_t oneway_requests = 0;
  int64_t other_requests = 0;
  int64_t encode_failures = 0;  // no valid frame: released, not sent
  int64_t refused = 0;          // the socket's thread refused the frame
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
  // Blocks until a connection has completed, at most `timeout_ms`.
  bool WaitConnected(int timeout_ms);
  // Blocks until no answer has arrived for `quiet_ms`, at most `max_ms`.
  void WaitQuiet(int quiet_ms, int max_ms);
  // Stops the receiving thread and closes the socket (linger 0). Answers
  // not yet read are dropped unread. Requires: no caller is inside
  // HandleMessage. After Stop, messages handed in are released and counted
  // as refused. Idempotent.
  void Stop();

  TransportCounters counters() const;
  const WireCounters& wire() const { return decoder_.counters(); }
  // Server key of the last registration message sent; empty before one.
  std::string registered_key() const;
  const std::string& endpoint() const { return options_.endpoint; }

  // IMessageService. Ownership: takes `message` over and releases it before
  // returning. Answers 0 when its frame was queued for sending, -1 when the
  // message had no valid frame or the pipe refused it.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "transport"; }

 private:
  using Clock = std::chrono::steady_clock;
  void OnFrame(SocketLoop::Parts& parts);
  void OnEvent(uint16_t event, const std::string& addr);
  void OnDropped(const SocketLoop::Parts& parts);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const TransportOptions options_;
  FILE* const report_;
  zmq::context_t context_{1};
  std::unique_ptr<SocketLoop> loop_;  // set by Open

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable connected_cv_;
  bool stopped_ = false;
  std::string key_;
  std::string registration_;  // the last registration's frame

  // The decoder counts by reason; thread-safe.
  WireDecoder decoder_;

  // Atomic: written on callers' threads and the receiving thread.
  std::atomic<IMessageService*> upstream_{nullptr};
  std::atomic<Clock::rep> last_answer_{0};
  struct AtomicCounters {
    std::atomic<int64_t> registrations{0}, sync_requests{0}, async_requests{0},
        oneway_requests{0}, other_requests{0}, encode_failures{0},
        refused{0}, oneway_undelivered{0}, multipart{0}, delivered{0},
        undeliverable{0},
        connects{0}, disconnects{0}, delivered_since_connect{0},
        handshake_failures{0}, registrations_resent{0};
  } counts_;
  // Owned by the socket's thread (OnEvent): a connection is established.
  bool in_session_ = false;
  bool handshake_failure_said_ = false;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_TRANSPORT_PIPE_H_
