// The service side of the transport: a ROUTER socket that takes requests
// from any number of hosts and a service stage that answers them, exactly
// as the in-process stage does (delay, jitter, drop share, late share,
// echoed payload; one-way requests and the registration are consumed).
//
// Each request frame is first charged to its peer's budget (PeerBudget,
// which keeps the whole life of the charge: under CURVE the account is the
// client's key, named by the ZAP handler; a request over the account's or
// the service's budget, or from a peer whose sends would block, is refused
// and counted), then decoded (a frame that
// fails the checks is counted and dropped) and handed to the stage with,
// as its sender, the route back to the host it came from. The stage's
// answer comes back through that route, is encoded, released, and sent: at
// once when the stage answers on the socket's thread (no delay), else
// queued on the socket from a worker; its charge ends when libzmq frees
// the frame. The route table forgets a peer with nothing in flight.
//
// With CURVE keys the socket is a CURVE server and a ZAP handler on the
// server's own context admits only the host keys of `admitted`; it is
// bound before the socket, so no connection is ever let in unasked.
//
// Text that comes from the wire is printed only through Printable, and
// every line goes through the LineLogger: no thread that serves peers
// writes to an output. Per-connection lines come only with `verbose`.
//
// Garbage mode: a share of answers (garbage_percent, spread evenly) is
// replaced by a malformed frame, one kind after another (cut short, wrong
// magic, unknown version, trailing bytes, larger than the frame limit, two
// parts), to show that the host counts and survives them. The answer it
// replaces is released; its caller times out.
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

#include "stage/even_share.h"
#include "objects/counter.h"
#include "objects/message.h"
#include "stage/service_stage.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/endpoint_check.h"
#include "transport/zmq/adaptive_mutex.h"
#include "transport/line_logger.h"
#include "transport/zmq/peer_budget.h"
#include "transport/zmq/zmq_socket_loop.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// Kinds of malformed answers, in the order garbage mode sends them. The
// names match the reasons under which the host counts them.
enum class GarbageKind : uint8_t {
  kTruncated = 0,
  kBadMagic,
  kUnknownVersion,
  kTrailingBytes,
  kFrameTooLarge,
  kMultipart,
  kCount
};
const char* GarbageKindName(GarbageKind kind);

struct ZmqServiceOptions {
  std::string endpoint = "tcp://127.0.0.1:5555";
  // Accept an ipc place others may change (IpcEndpoint); off, it is refused.
  bool allow_shared_ipc = false;
  ZmqSocketOptions socket;  // socket.curve: the service's key pair, or none
  std::set<std::string> admitted;  // Z85 host keys; required with CURVE
  ServiceStageOptions stage;
  PeerBudgetLimits budget;
  double garbage_percent = 0;
  // A line "requests: N" every N requests; 0 for none.
  int64_t report_every = 0;
  LineLogger* log = nullptr;  // progress and peers' lines; null keeps quiet
  bool verbose = false;       // a line per connection, refusal, registration
};

// What one request is charged beyond its frame: the decoded message.
constexpr int64_t kRequestCost = static_cast<int64_t>(sizeof(HostMessage));
// What one answer is charged beyond its frame: libzmq's message and ours.
constexpr int64_t kAnswerCost = 256;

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

class ZmqService {
 public:
  ZmqService(HostMsgFactory* factory, const ZmqServiceOptions& options);
  // Stop().
  ~ZmqService();
  ZmqService(const ZmqService&) = delete;
  ZmqService& operator=(const ZmqService&) = delete;

  // Checks an ipc path, starts the ZAP handler (with CURVE), binds and
  // starts. *bound gets the endpoint bound (a '*' port resolved).
  bool Open(std::string* bound, std::string* error);
  // Stops the stage (queued requests are released unanswered), then the
  // socket and the ZAP handler, and removes an ipc socket. Idempotent.
  void Stop();

  ZmqServiceCounters counters() const;
  ServiceStageCounters stage() const { return stage_.counters(); }
  WireCounters wire() const { return decoder_.counters(); }

 private:
  class Route;  // the way back to one peer: the stage's sender
  struct InlineRequest;  // a request being handed in on the socket's thread
  // The request whose OnFrame runs on this thread, while the stage has it;
  // null on every other thread (the stage's workers).
  static thread_local InlineRequest* inline_;
  struct AnswerFrame;  // an answer's bytes and its charge, freed by libzmq
  // Answer frames given back by libzmq, kept for the next answers so that
  // an answer costs no allocation of ours. Thread-safe: libzmq frees on
  // its own threads, and answers are made on the socket's thread and the
  // stage's workers. A frame given back goes onto a lock-free stack (one
  // compare-and-swap on libzmq's I/O thread, no lock it could contend
  // on); takers move the whole stack at once to their own list, under a
  // mutex only takers take.
  class FramePool {
   public:
    AnswerFrame* Take(ZmqService* server);
    void Put(AnswerFrame* frame);  // takes it over
    ~FramePool();

   private:
    static constexpr size_t kKept = 4096;
    static constexpr size_t kKeptBytes = 4096;
    // Frames given back, linked by AnswerFrame::next; pushed by Put, taken
    // whole by Take (never one by one, so no frame is popped under a
    // pusher's feet).
    std::atomic<AnswerFrame*> returned_{nullptr};
    // Frames in returned_ and taken_ together, at most kKept (give or take
    // the Puts racing at the bound).
    std::atomic<size_t> kept_{0};
    std::mutex take_mutex_;
    AnswerFrame* taken_ = nullptr;  // guarded by take_mutex_; linked by next
  };
  static void FreeAnswer(void* data, void* hint);
  void OnFrame(ZmqSocketLoop::Parts& parts);
  void OnEvent(uint16_t event, const std::string& addr);
  // Takes the refused answer's first part, the peer's routing id.
  void OnDropped(const zmq::message_t& routing_id);
  // Called by a Route on a stage worker. Ownership: takes `answer` over.
  // Requires: the request it answers holds its charge on route's peer;
  // the route may be gone once this returns.
  void SendAnswer(Route* route, HostMessage* answer);
  bool NextIsGarbage(GarbageKind* kind);
  void Log(std::string line, LineLogger::Kind kind);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const ZmqServiceOptions options_;
  // Declared before the context: libzmq frees answers (and so refunds
  // their charges) up to the context's end.
  PeerBudget budget_;  // the route table; thread-safe
  FramePool frames_;   // likewise before the context
  zmq::context_t context_{1};
  std::unique_ptr<ZapHandler> zap_;   // set by Open with CURVE
  std::unique_ptr<ZmqSocketLoop> loop_;  // set by Open
  IpcEndpoint ipc_;
  ServiceStage stage_;

  // Guarded by garbage_mutex_.
  std::mutex garbage_mutex_;
  EvenShare garbage_;
  int garbage_next_ = 0;

  WireDecoder decoder_;

  // Atomic.
  std::atomic<bool> stopped_{false};
  // Bumped by the socket's thread and the stage's workers; see
  // objects/counter.h.
  ZmqServiceCounters counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_SERVICE_H_
