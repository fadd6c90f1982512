#include "transport/zmq/zmq_settings.h"

#include "transport/zmq/zmq_pipe.h"
#include "transport/zmq/zmq_policy.h"
#include "transport/zmq/zmq_service.h"

namespace kvxhost {

namespace {

// The <transport> rows. The endpoint is where the service listens and the
// host connects. `host` adds the rows only the host reads.
std::vector<Setting> TransportRows(ZmqPipeOptions* t, bool host) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"transport", "endpoint", "--endpoint",
       host ? "the service process to connect to: tcp://HOST:PORT or "
              "ipc://PATH, or several separated by commas (calls are spread "
              "over the connected ones); set, the pipe is the transport "
              "instead of the in-process stage"
            : "where to listen: tcp://ADDRESS:PORT (port * picks a free "
              "one) or ipc://PATH",
       host ? K::kConnectEndpoints : K::kListenEndpoint, &t->endpoint},
      {"transport", "send_hwm", "--send-hwm",
       "frames queued per connection in the library; past it they wait in "
       "the transport's backlog", K::kInt,
       &t->socket.send_hwm, 1, 10000},
      {"transport", "send_timeout_ms", "--send-timeout-ms",
       "a send that finds the transport's queue full holds its caller at "
       "most this long, and a connection that takes nothing for this long "
       "has its waiting requests dropped as not delivered, milliseconds "
       "(keep below the calls' timeout_ms); on NATS, a request that has "
       "waited this long for the publisher thread is dropped as not delivered",
       K::kInt, &t->socket.send_timeout_ms, 1, 600000},
      {"transport", "receive_hwm", "--receive-hwm",
       "frames buffered per connection on receipt (each up to 68 KiB)",
       K::kInt, &t->socket.receive_hwm, 1, 1000},
      {"transport", "reconnect_ms", "--reconnect-ms",
       "first reconnect attempt after a connection is lost, milliseconds",
       K::kInt, &t->socket.reconnect_ms, 1, 600000},
      {"transport", "reconnect_max_ms", "--reconnect-max-ms",
       "ceiling of the doubling reconnect interval, milliseconds (0: no "
       "doubling)",
       K::kInt, &t->socket.reconnect_max_ms, 0, 600000},
      {"transport", "heartbeat_ms", "--heartbeat-ms",
       "interval of liveness pings on each connection, milliseconds (0: off; "
       "each costs a few bytes both ways per connection)",
       K::kInt, &t->socket.heartbeat_ms, 0, 600000},
      {"transport", "heartbeat_timeout_ms", "--heartbeat-timeout-ms",
       "a peer silent this long is dropped, milliseconds (shorter: a lost "
       "peer is found sooner, and a stalled one dropped sooner)", K::kInt,
       &t->socket.heartbeat_timeout_ms, 0, 600000},
      {"transport", "connect_attempt_ms", "--connect-attempt-ms",
       "a connection attempt not completed within this long is made again, "
       "milliseconds, so a healed link is used within about this plus "
       "reconnect_max_ms (keep above the network's round trip)",
       K::kInt, &t->socket.connect_attempt_ms, 10, 600000},
      {"transport", "handshake_ms", "--handshake-ms",
       "a connection that has not completed the handshake within this long "
       "is closed, milliseconds",
       K::kInt, &t->socket.handshake_ms, 100, 60000},
      {"transport", "secret_key", "--secret-key",
       "CURVE: this side's secret certificate (FILE.key_secret, mode 0600; "
       "make one with `commagent-service keygen`)",
       K::kText, &t->secret_key_file},
  };
  if (host) {
    rows.push_back({"transport", "service_key", "--service-key",
                    "CURVE: the service's public certificate (FILE.key); "
                    "only a service holding its secret key is accepted",
                    K::kText, &t->service_key_file});
    rows.push_back({"transport", "connect_timeout_ms", "--connect-timeout-ms",
                    "wait at most this long for the service at start, "
                    "milliseconds",
                    K::kInt, &t->connect_timeout_ms, 0, 600000});
    rows.push_back({"transport", "drain_ms", "--drain-ms",
                    "after the callers end, wait until no answer came for "
                    "this long, milliseconds",
                    K::kInt, &t->drain_ms, 0, 600000});
    rows.push_back({"transport", "sync_wait_ms", "--sync-wait-ms",
                    "a synchronous call reads its answer on its own thread "
                    "this long before a receiving thread takes over, "
                    "milliseconds (0: always through the receiving threads)",
                    K::kInt, &t->sync_wait_ms, 0, 1000});
    rows.push_back({"transport", "own_socket_calls", "--own-socket-calls",
                    "1: asynchronous and one-way requests go on the calling "
                    "thread's own socket, as synchronous calls do, and the "
                    "receiving threads read what it does not; 0: through "
                    "the receiving threads",
                    K::kInt, &t->own_socket_calls, 0, 1});
    rows.push_back({"transport", "links_per_service", "--links-per-service",
                    "connections to each service, each with its own "
                    "receiving thread; requests are spread over them",
                    K::kInt, &t->links_per_service, 1, 16});
    rows.push_back({"transport", "fail_fast", "--fail-fast",
                    "1: a call whose request cannot be sent (no service "
                    "connected, a full queue) returns at once with a "
                    "host-made answer, field 90 index 0 set to 1 and no "
                    "payload; 0: it is released and its caller times out",
                    K::kInt, &t->fail_fast, 0, 1});
  } else {
    rows.push_back({"transport", "admit_keys", "--admit-keys",
                    "CURVE: the hosts admitted: a public certificate file, "
                    "or a directory of them",
                    K::kText, &t->admit_keys});
  }
  return rows;
}

// The service's budget of what its peers may have in flight (<transport>).
std::vector<Setting> BudgetRows(PeerBudgetLimits* b) {
  using K = Setting::Kind;
  return {
      {"transport", "peer_messages", "--peer-messages",
       "requests and answers one peer may have in flight", K::kInt,
       &b->peer_messages, 1, 100000},
      {"transport", "peer_bytes", "--peer-bytes",
       "bytes one peer may have in flight", K::kInt, &b->peer_bytes,
       256 * 1024, 1 << 30},
      {"transport", "total_messages", "--total-messages",
       "requests and answers all peers together may have in flight "
       "(past it, peers below their fair share, up to twice it)",
       K::kInt, &b->total_messages, 1, 1000000},
      {"transport", "total_bytes", "--total-bytes",
       "bytes all peers together may have in flight (past it, peers "
       "below their fair share, up to twice it)", K::kInt,
       &b->total_bytes, 1 << 20, 1 << 30},
  };
}

// The rows fill `transport` (both sides) and the service's `server.budget`;
// the service's Check makes the rest of `server` of them.
class ZmqSettings : public KindSettings {
 public:
  explicit ZmqSettings(bool host) : host_(host) {}

  std::vector<Setting> Rows() override {
    std::vector<Setting> rows = TransportRows(&transport_, host_);
    if (!host_) {
      const std::vector<Setting> budget = BudgetRows(&server_.budget);
      rows.insert(rows.end(), budget.begin(), budget.end());
    }
    return rows;
  }

  void ShareTimings(SharedTimings* out) const override {
    out->base = transport_;
    out->send_timeout_ms = transport_.socket.send_timeout_ms;
  }

  bool Check(const KindRun& run, std::string* error) override {
    if (host_) {
      return CheckZmqHostPolicy(transport_, run.allow_shared_ipc, error);
    }
    server_.endpoint = transport_.endpoint;
    server_.socket = transport_.socket;
    server_.allow_shared_ipc = run.allow_shared_ipc;
    server_.garbage_percent = run.garbage_percent;
    return CheckZmqServicePolicy(transport_, run.insecure, &server_, error);
  }

  const TransportOptions& host_options() const override { return transport_; }

  const ServiceOptions& ServiceOptionsWith(
      const ServiceOptions& common) override {
    static_cast<ServiceOptions&>(server_) = common;
    return server_;
  }

 private:
  const bool host_;
  ZmqPipeOptions transport_;  // endpoint, socket options, key files
  ZmqServiceOptions server_;  // the service's
};

}  // namespace

std::unique_ptr<KindSettings> MakeZmqSettings(bool host) {
  return std::make_unique<ZmqSettings>(host);
}

}  // namespace kvxhost
