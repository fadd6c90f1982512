// The service side of the transport: a ROUTER socket that takes requests
// from any number of hosts and a service stage that answers them, exactly
// as the in-process stage does (delay, jitter, drop share, late share,
// echoed payload; one-way requests and the registration are consumed).
//
// Each request frame is decoded (a frame that fails the checks is counted
// and dropped) and handed to the stage with, as its sender, the route back
// to the host it came from. The stage's answer comes back through that
// route on a worker thread, is encoded, released, and queued on the socket.
//
// Garbage mode: a share of answers (garbage_percent, spread evenly) is
// replaced by a malformed frame, one kind after another (cut short, wrong
// magic, unknown version, trailing bytes, larger than the frame limit, two
// parts), to show that the host counts and survives them. The answer it
// replaces is released; its caller times out.
#ifndef KVX_REFHOST_TRANSPORT_SERVICE_SERVER_H_
#define KVX_REFHOST_TRANSPORT_SERVICE_SERVER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "stage/even_share.h"
#include "objects/message.h"
#include "stage/service_stage.h"
#include "transport/socket_loop.h"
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

struct ServiceServerOptions {
  std::string endpoint = "tcp://127.0.0.1:5555";
  SocketOptions socket;
  ServiceStageOptions stage;
  double garbage_percent = 0;
  // A line "requests: N" on `report` every N requests; 0 for none.
  int64_t report_every = 0;
  FILE* report = stdout;  // listening, peers, progress; null keeps quiet
};

struct ServiceServerCounters {
  int64_t frames = 0;        // messages read from the socket
  int64_t multipart = 0;     // not [peer, frame]: dropped
  int64_t requests = 0;      // decoded and handed to the stage
  int64_t no_message = 0;    // the factory gave no message for a request
  int64_t answers = 0;       // answers encoded and queued
  int64_t encode_failures = 0;
  int64_t refused = 0;       // the socket's thread refused the frame
  std::array<int64_t, static_cast<size_t>(GarbageKind::kCount)> garbage{};
  int64_t garbage_total = 0;
  int64_t peers = 0;         // distinct peers seen
  SocketLoopCounters socket;
};

class ServiceServer {
 public:
  ServiceServer(HostMsgFactory* factory, const ServiceServerOptions& options);
  // Stop().
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds and starts. *bound gets the endpoint bound (a '*' port resolved).
  bool Open(std::string* bound, std::string* error);
  // Stops the stage (queued requests are released unanswered), then the
  // socket. Idempotent.
  void Stop();

  ServiceServerCounters counters() const;
  ServiceStageCounters stage() const { return stage_.counters(); }
  const WireCounters& wire() const { return decoder_.counters(); }

 private:
  class Route;  // the way back to one peer: the stage's sender
  void OnFrame(SocketLoop::Parts& parts);
  void OnEvent(uint16_t event, const std::string& addr);
  // Called by a Route on a stage worker. Ownership: takes `answer` over.
  void SendAnswer(const std::string& peer, HostMessage* answer);
  bool NextIsGarbage(GarbageKind* kind);

  // Constant after construction.
  HostMsgFactory* const factory_;
  const ServiceServerOptions options_;
  zmq::context_t context_{1};
  std::unique_ptr<SocketLoop> loop_;  // set by Open
  ServiceStage stage_;

  // Owned by the socket's thread: routes are made there and never removed
  // before Stop, so the stage's senders stay valid.
  std::map<std::string, std::unique_ptr<Route>> routes_;

  // Guarded by garbage_mutex_.
  std::mutex garbage_mutex_;
  EvenShare garbage_;
  int garbage_next_ = 0;

  WireDecoder decoder_;

  // Atomic.
  std::atomic<bool> stopped_{false};
  struct AtomicCounters {
    std::atomic<int64_t> frames{0}, multipart{0}, requests{0}, no_message{0},
        answers{0}, encode_failures{0}, refused{0}, garbage_total{0},
        peers{0};
    std::array<std::atomic<int64_t>, static_cast<size_t>(GarbageKind::kCount)>
        garbage{};
  } counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_SERVICE_SERVER_H_
