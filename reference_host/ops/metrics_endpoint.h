// The operator's HTTP endpoint of a program (--metrics-listen HOST:PORT):
//   /metrics  the Prometheus text format, read from the program's books at
//             scrape time by its ProgramMetrics;
//   /healthz  200 "ok" while the process runs;
//   /readyz   200 "ready", or 503 "not ready: WHY" from NotReady().
//
// Who may read it: anyone who can reach the address. It serves counts only
// (no message content, no key, no peer address), takes no input but the
// path, and binds loopback unless another address is given; an address
// beyond loopback exposes the counts to that network.
//
// Threads: the HTTP server's own (two), which call Collect() and
// NotReady(). Nothing here runs on a caller's thread or takes a lock a
// caller takes: the books are atomics the programs bump anyway.
#ifndef KVX_REFHOST_OPS_METRICS_ENDPOINT_H_
#define KVX_REFHOST_OPS_METRICS_ENDPOINT_H_

#include <prometheus/collectable.h>

#include <memory>
#include <string>

struct mg_context;
namespace prometheus {
class Exposer;
}

namespace kvxops {

// What a program serves: its metric families and its readiness.
class ProgramMetrics : public prometheus::Collectable {
 public:
  // Empty when ready; otherwise why not, one line.
  virtual std::string NotReady() const = 0;
};

// Reads HOST:PORT (or PORT alone: loopback) into the server's form
// ("127.0.0.1:9464", "[::1]:9464"). HOST is an IPv4 address, an IPv6
// address in brackets, or "localhost"; PORT 0 takes a free one. False with
// what is wrong in *why.
bool ParseListenAddress(const std::string& text, std::string* server_form,
                        std::string* why);

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(std::shared_ptr<ProgramMetrics> metrics);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens at `listen` (HOST:PORT); *bound is the address with the port
  // taken ("127.0.0.1:40123"). False with one line in *error when the
  // address is malformed or cannot be bound (in use, not local).
  bool Start(const std::string& listen, std::string* bound,
             std::string* error);

 private:
  std::shared_ptr<ProgramMetrics> metrics_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  // The server's context, the key of this endpoint's entry in the
  // readiness registry (null: none made).
  const mg_context* context_ = nullptr;
  // Where the server listens, for the wake-up connections at its end:
  // the server's accepting thread polls with a timeout of seconds and
  // sees that it is to stop only when it wakes.
  std::string wake_host_;
  int wake_port_ = 0;
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_METRICS_ENDPOINT_H_
