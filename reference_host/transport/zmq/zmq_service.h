// The service side of the transport: a ROUTER socket that takes requests
// from any number of hosts and a service stage that answers them, exactly
// as the in-process stage does (delay, jitter, drop share, late share,
// echoed payload; one-way requests and the registration are consumed).
//
// Each request frame is first charged to its peer's budget (ZmqCharges
// keeps the whole life of the charge, over PeerBudget: under CURVE the
// account is the client's key, named by the ZAP handler; a request over the
// account's or the service's budget, or from a peer whose sends would
// block, is refused and counted), then decoded (a frame that fails the
// checks is counted and dropped) and handed to the stage with, as its
// sender, the route back to the host it came from. The stage's answer comes
// back through that route, is encoded, released, and sent: when the stage
// answers on the socket's thread (no delay), with the others made during
// the same read, up to ZmqCharges::kMaxInOrder at a time (lent together,
// see ZmqCharges::LendInOrder), else queued on the socket from a worker;
// its charge ends once libzmq has given its bytes back. The route table
// forgets a peer with nothing in flight.
//
// With CURVE keys the socket is a CURVE server and a ZAP handler on the
// server's own context admits only the host keys of `admitted`; it is
// bound before the socket, so no connection is ever let in unasked.
//
// Text that comes from the wire is printed only through Printable, and
// every line goes through the LineLogger: no thread that serves peers
// writes to an output. Per-connection lines come only with `verbose`.
//
// Garbage mode (garbage_percent, a test feature): see zmq_garbage.h.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SERVICE_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SERVICE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "objects/counter.h"
#include "objects/message.h"
#include "stage/service_stage.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/endpoint_check.h"
#include "transport/line_logger.h"
#include "transport/transport.h"
#include "transport/zmq/peer_budget.h"
#include "transport/zmq/zmq_charges.h"
#include "transport/zmq/zmq_garbage.h"
#include "transport/zmq/zmq_socket_loop.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// stage, report_every, log and verbose: ServiceOptions (transport.h).
struct ZmqServiceOptions : ServiceOptions {
  std::string endpoint = "tcp://127.0.0.1:5555";
  // Accept an ipc place others may change (IpcEndpoint); off, it is refused.
  bool allow_shared_ipc = false;
  ZmqSocketOptions socket;  // socket.curve: the service's key pair, or none
  std::set<std::string> admitted;  // Z85 host keys; required with CURVE
  PeerBudgetLimits budget;
  double garbage_percent = 0;
};

struct ZmqServiceCounters {
  Counter frames;            // messages read from the socket
  Counter multipart;         // not [peer, frame]: dropped
  Counter requests;          // decoded and handed to the stage
  Counter no_message;        // the factory gave no message for a request
  Counter answers;           // answers encoded and queued
  Counter encode_failures;
  Counter refused;           // the socket's thread refused the frame
  std::array<Counter, static_cast<size_t>(GarbageKind::kCount)> garbage{};
  Counter garbage_total;
  Counter registrations;
  Counter handshake_failures;  // connections closed before completing
  Counter accept_failures;     // accept() failed (descriptors, ...)
  // Filled in by counters(), from the units that keep them.
  int64_t zap_admitted = 0;        // CURVE clients let in
  int64_t zap_refused = 0;         // CURVE clients whose key is not admitted
  PeerBudgetCounters budget;       // refusals by reason, route table
  ZmqSocketLoopCounters socket;
};

// The ServiceTransport of kind "zmq" (transport.h states the contract);
// it only stops (drains() is false).
class ZmqService final : public ServiceTransport {
 public:
  ZmqService(HostMsgFactory* factory, const ZmqServiceOptions& options);
  // Stop().
  ~ZmqService() override;
  ZmqService(const ZmqService&) = delete;
  ZmqService& operator=(const ZmqService&) = delete;

  // Checks an ipc path, starts the ZAP handler (with CURVE), binds and
  // starts. bound() is then the endpoint bound (a '*' port resolved).
  bool Open(std::string* error) override;
  // Open, and *bound gets bound().
  bool Open(std::string* bound, std::string* error);
  // Stops the stage (queued requests are released unanswered), then the
  // socket and the ZAP handler, and removes an ipc socket. Idempotent.
  void Stop() override;

  ServiceBooks books() const override;
  std::string ReadyLine() const override;
  std::string OpeningLine() const override;
  // Without CURVE outside a private ipc place (allowed by --insecure).
  std::string Warning() const override;
  // Set by Open, constant after.
  const std::string& bound() const { return bound_; }

  ZmqServiceCounters counters() const;
  ServiceStageCounters stage() const { return stage_.counters(); }
  WireCounters wire() const { return decoder_.counters(); }

 private:
  class Route;  // the way back to one peer: the stage's sender
  void OnFrame(ZmqSocketLoop::Parts& parts);
  void OnEvent(uint16_t event, const std::string& addr);
  // Takes the refused answer's first part, the peer's routing id.
  void OnDropped(const zmq::message_t& routing_id);
  // Called by a Route on a stage worker. Ownership: takes `answer` over.
  // Requires: the request it answers holds its charge on route's peer;
  // the route may be gone once this returns.
  void SendAnswer(Route* route, HostMessage* answer);
  // On the socket's thread: lends and posts the answers grouped_ holds
  // (ZmqCharges::LendInOrder); when it is full, and at the end of a read.
  void PostGrouped();
  void Log(std::string line, LineLogger::Kind kind);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const ZmqServiceOptions options_;
  // Declared before the context: libzmq gives answers' bytes back up to
  // the context's end. Mutable: reading its counters first reaps.
  mutable ZmqCharges charges_;  // thread-safe as it states
  zmq::context_t context_{1};
  std::unique_ptr<ZapHandler> zap_;   // set by Open with CURVE
  std::unique_ptr<ZmqSocketLoop> loop_;  // set by Open
  IpcEndpoint ipc_;
  std::string bound_;  // written by Open only
  ServiceStage stage_;

  std::unique_ptr<ZmqGarbage> garbage_;  // with garbage_percent > 0 only

  WireDecoder decoder_;

  // The socket's thread's only: the answers made at once since the last
  // PostGrouped, [routing id, (not yet made)], and their frames.
  Outgoing grouped_[ZmqCharges::kMaxInOrder];
  ZmqCharges::Frame* grouped_frames_[ZmqCharges::kMaxInOrder] = {};
  size_t grouped_count_ = 0;

  // Atomic.
  std::atomic<bool> stopped_{false};
  // Bumped by the socket's thread and the stage's workers; see
  // objects/counter.h.
  ZmqServiceCounters counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SERVICE_H_
