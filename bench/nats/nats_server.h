// A nats-server process for the benchmarks: started on a free loopback
// port (-a 127.0.0.1), stopped (SIGTERM, then SIGKILL) when the object
// goes. Not thread-safe: one owner starts, reads and stops it.
#ifndef KVX_BENCH_NATS_NATS_SERVER_H_
#define KVX_BENCH_NATS_NATS_SERVER_H_

#include <sys/types.h>

#include <string>

namespace kvxbench {

class NatsServer {
 public:
  NatsServer() = default;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() { Stop(); }

  // Starts the server and waits (up to 5 s) until it accepts connections.
  // False with the reason in error() when it could not.
  bool Start();
  void Stop();

  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }
  // The server process's user plus system CPU seconds so far (from
  // /proc/PID/stat); 0 when unknown.
  double CpuSeconds() const;

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string error_;
};

// The one server of a benchmark run, started at first use; empty url()
// when it could not be started (see error()).
NatsServer& SharedNatsServer();

}  // namespace kvxbench

#endif  // KVX_BENCH_NATS_NATS_SERVER_H_
