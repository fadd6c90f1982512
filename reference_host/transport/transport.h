// The contract between the reference host's programs and a transport that
// carries messages between processes. A transport is one folder under
// transport/ (zmq/, nats/); it fills this contract and registers its kind
// (registry.h), and the programs see only this header.
//
// The host side is a next pipe (HostTransport): components hand it requests
// through HandleMessage and it hands each answer to the HandleMessage of the
// component that sent the request. The service side (ServiceTransport)
// takes requests from hosts, has a service stage answer them and sends each
// answer back to the host that asked.
//
// Threads (host side): Open, WaitConnected, WaitQuiet, Stop, CheckRefusals are
// called by the program's one controlling thread, in that order of life
// (Open once first, Stop last). HandleMessage is called by any number of
// the components' threads between Open and Stop; a transport hands answers
// to components on threads of its own. books() may be called on any thread
// at any time once Open has returned, during traffic and while Stop runs
// too (a metrics reader): it copies counters that are each read
// atomically, so rows read during traffic need not balance with one
// another until the traffic has ended.
//
// Ownership: a message handed to HandleMessage is the transport's from that
// call on, whatever it returns; it releases it before returning (the frame
// travels, never the message). An answer handed to a component is the
// component's. A transport never holds a message past the call that gave
// it, so stopping, restarting or a hostile peer cost answers, never a leak
// or a double release.
#ifndef KVX_REFHOST_TRANSPORT_TRANSPORT_H_
#define KVX_REFHOST_TRANSPORT_TRANSPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "objects/pipe_member.h"
#include "stage/service_stage.h"
#include "transport/line_logger.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// The options every transport shares; each kind's options derive from it.
struct TransportOptions {
  // How long the host waits for its first connection before it gives up.
  int connect_timeout_ms = 5000;
  // After the callers finish, answers still on their way are awaited until
  // none has come for this long (late ones are then released by the
  // component, and counted).
  int drain_ms = 200;
  // 1: a call that cannot be sent gets a not-delivered answer at once
  // (not_delivered.h), through its component's HandleMessage; 0: it is
  // released and counted, and its caller times out.
  int fail_fast = 0;
};

// One row a transport adds to the common ones: its JSON field name and its
// count, or (text rows) its value.
struct BooksRow {
  const char* name;
  int64_t value;
};
struct BooksText {
  const char* name;
  std::string value;
};

// The books of a host transport: a plain record, copied from the counters.
struct HostBooks {
  // The transport's own row `name`; `absent` when it keeps none.
  int64_t Own(const char* name, int64_t absent = 0) const;

  std::string kind;      // the registered kind ("zmq", "nats")
  std::string endpoint;  // where it sends: the endpoints or servers
  // Handed in by the components, by call mode (registration: no mode).
  int64_t registrations = 0;
  int64_t sync_requests = 0;
  int64_t async_requests = 0;
  int64_t oneway_requests = 0;
  int64_t other_requests = 0;
  int64_t encode_failures = 0;  // no valid frame: released, not sent
  int64_t refused = 0;          // after Stop, past the components' table, ...
  int64_t not_delivered = 0;    // could not be sent: released, counted
  int64_t fail_fast_answers = 0;  // of them, answered at once (fail_fast)
  int64_t oneway_undelivered = 0;  // one-way requests whose frame never went
  int64_t sent = 0;             // request frames handed on
  int64_t frames_received = 0;  // frames that came back
  int64_t delivered = 0;        // answers handed to their component
  int64_t connects = 0;         // completed connections
  int64_t disconnects = 0;      // completed connections lost
  int64_t reconnects = 0;       // connections made again after a loss
  int64_t endpoints = 0;        // services (servers) configured
  int64_t components = 0;       // components that handed in a message
  // Frames sent on that never reached a service.
  int64_t dropped = 0;
  // Answers that came back matching no call, stopped by the transport
  // (never handed to a component), and the words for their likely cause.
  int64_t unmatched = 0;
  std::string unmatched_cause;
  // What a one-way send that left counts as, and what the transport could
  // not do for those it counts in oneway_undelivered.
  std::string oneway_left = "delivered";
  std::string oneway_verb = "deliver";
  // The decoder's books of the frames that came back.
  WireCounters wire;
  // The server key of the last registration sent; empty before one.
  std::string registered_key;

  // The transport's own rows, in order, after the common ones in JSON.
  std::vector<BooksText> own_text;
  std::vector<BooksRow> own;
  // The transport's own lines in the text table (what it sent and what
  // came back, RejectedFramesText among them), and a note for the result
  // line.
  std::vector<std::string> lines;
  std::string result_note;
};

// The host side: the next pipe of the components joined to it.
class HostTransport : public PipeMember {
 public:
  // Stop() first.
  virtual ~HostTransport() = default;
  // Makes its connections and threads; answers false with one line in
  // *error. Blocks at most connect_timeout_ms. Before any HandleMessage.
  virtual bool Open(std::string* error) = 0;
  // Blocks until a connection to a service has completed (with `all`, to
  // every endpoint), at most `timeout_ms`. A transport whose Open already
  // connected answers at once.
  virtual bool WaitConnected(int timeout_ms, bool all = false) = 0;
  // The line that says why WaitConnected(timeout_ms) failed.
  virtual std::string NotConnectedLine(int timeout_ms) const = 0;
  // After the components registered, before their calls, and only without
  // fail_fast: whether a service serves them. False with the line naming
  // what to check; a transport that cannot tell answers true at once. May
  // block up to connect_timeout_ms.
  virtual bool WaitServed(std::string* error) {
    (void)error;
    return true;
  }
  // A line the program prints at start when the transport runs in a way
  // it must be warned of (no authentication); "" for none.
  virtual std::string Warning() const { return ""; }
  // Blocks until no answer has arrived for `quiet_ms`, at most `max_ms`.
  virtual void WaitQuiet(int quiet_ms, int max_ms) = 0;
  // Ends its threads and connections; answers not yet read are dropped
  // unread. Requires: no caller is inside HandleMessage. After Stop a
  // message handed in is released and counted as refused, and nothing is
  // answered at once. Idempotent.
  virtual void Stop() = 0;
  // False with the line when a server refused one of this host's
  // publishes or subscriptions (a missing permission). Requires: no caller
  // is inside HandleMessage.
  virtual bool CheckRefusals(std::string* error) {
    (void)error;
    return true;
  }
  virtual HostBooks books() const = 0;
  // Where it sends, as configured (the endpoints, the servers). Any time.
  virtual const std::string& endpoint() const = 0;
  // Why it cannot carry calls now ("" when it can): no service connected,
  // the connection lost, no answer yet. Any thread, once Open has returned.
  virtual std::string NotReady() const = 0;

  // IMessageService. Ownership: takes `message` over and releases it before
  // returning. `sender` is the component that gets the answer. Returns 0
  // when its frame was sent or queued for sending, -1 when it had no valid
  // frame or could not be sent (a call is then answered at once with
  // fail_fast, unless the transport has stopped). May block while the
  // transport's queues are full (backpressure), never past its send
  // timeout.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender)
      override = 0;
};

// --- The service side ---
//
// Threads: Open, Drain and Stop are called by the program's one controlling
// thread, Open once first, Drain at most once, Stop last; the program may
// call Open on a thread of its own while the controlling thread watches for
// stop signals. The transport takes requests and sends answers on threads
// of its own and of its stage. books() and the lines may be read on any
// thread once Open has returned, until the object ends: during traffic,
// while Drain or Stop runs and after (a metrics reader, the summary).
//
// Ownership: a request the transport takes is its until it hands it to its
// stage, which answers or releases it; an answer the stage hands back is
// the transport's, which encodes and releases it before it sends the frame.
// Stop releases every message still held (the stage's queue unanswered).

// The options every service transport shares; each kind's derive from it.
struct ServiceOptions {
  ServiceStageOptions stage;
  // A line "requests: N" every N requests; 0 for none.
  int64_t report_every = 0;
  LineLogger* log = nullptr;  // progress and peers' lines; null keeps quiet
  bool verbose = false;       // a line per connection, refusal, registration
};

// A yes/no row of a transport's own, printed as a JSON boolean.
struct BooksFlag {
  const char* name;
  bool value;
};
// A count of a service transport's own: with a group, field `name` of the
// JSON object `group` (the object printed where its first row is).
struct ServiceRow {
  const char* name;
  int64_t value;
  const char* group = nullptr;
};

// The books of a service transport: a plain record, copied from the
// counters. The JSON summary prints own_text, the common counts, own_flags,
// own and the stage; the text summary prints `lines`.
struct ServiceBooks {
  // The transport's own ungrouped row `name` (of own or unprinted);
  // `absent` when it keeps none.
  int64_t Own(const char* name, int64_t absent = 0) const;

  std::string kind;      // the registered kind ("zmq", "nats")
  std::string endpoint;  // where it serves: the endpoint bound, the subject
  int64_t frames = 0;           // frames taken in
  // Decoded and handed to the stage as requests: the registrations too
  // where the stage keeps their row (stage_registrations), not otherwise.
  int64_t requests = 0;
  int64_t registrations = 0;    // registrations heard
  int64_t no_message = 0;       // the factory gave no message
  int64_t answers = 0;          // answers encoded and sent on
  int64_t encode_failures = 0;  // answers with no valid frame
  WireCounters wire;            // the decoder's books of the requests
  ServiceStageCounters stage;
  // Whether the stage's registrations row is printed with the stage's (the
  // stage took them; a transport that counts them itself says false).
  bool stage_registrations = true;

  // The transport's own rows, in order.
  std::vector<BooksText> own_text;
  std::vector<BooksFlag> own_flags;
  std::vector<ServiceRow> own;
  // Counts of the moment no summary prints (a metrics reader's gauges).
  std::vector<ServiceRow> unprinted;
  // The text summary's lines, before the messages' books.
  std::vector<std::string> lines;
};

// The service side: takes requests from hosts, has its stage answer them
// and sends each answer to the host that asked.
class ServiceTransport {
 public:
  // Stop() first.
  virtual ~ServiceTransport() = default;
  // Binds or connects, subscribes and starts its threads; answers false
  // with one line in *error. May block while it connects (a bus service
  // retries its first connect as set). Once.
  virtual bool Open(std::string* error) = 0;
  // Whether Drain answers requests already taken; false: the service only
  // stops, and Drain returns true at once.
  virtual bool drains() const { return false; }
  // Stops taking requests, answers those held (the late ones too) and
  // flushes. Blocks until done or the transport's drain timeout; false
  // when it could not finish. Before Stop.
  virtual bool Drain() { return true; }
  // Stops the stage (requests still queued are released unanswered), then
  // its threads and connections. After Stop nothing is taken or answered.
  // Idempotent.
  virtual void Stop() = 0;
  virtual ServiceBooks books() const = 0;
  // What the program prints once Open has succeeded (where it listens or
  // what it serves), and what Open does, for a line that says it was
  // stopped meanwhile ("connecting to ..."). Any time.
  virtual std::string ReadyLine() const = 0;
  virtual std::string OpeningLine() const = 0;
  // A line the program prints at start when the service runs in a way it
  // must be warned of (no authentication); "" for none.
  virtual std::string Warning() const { return ""; }
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_TRANSPORT_H_
