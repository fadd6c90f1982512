// A nats-server process for the NATS tests and nats-bench: started on
// 127.0.0.1 (-a 127.0.0.1) and a free port, or the port asked for, with an
// optional configuration file; stopped (SIGTERM, then SIGKILL) when the
// object goes, or killed at once by Kill, as a lost machine would be.
// Not thread-safe: one owner starts, reads and stops it.
#ifndef KVX_TESTS_SUPPORT_NATS_SERVER_H_
#define KVX_TESTS_SUPPORT_NATS_SERVER_H_

#include <sys/types.h>

#include <string>

namespace kvxtest {

class NatsServer {
 public:
  NatsServer() = default;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() { Stop(); }

  // Starts the server with `config` (a file for -c; empty: none) on `port`
  // (0: a free one, tried again on another when the server exits at once,
  // as it does when the port was taken meanwhile), and waits up to 5 s
  // until it accepts connections. False with the reason in error() when
  // it could not. Requires: not running.
  bool Start(const std::string& config = std::string(), int port = 0);
  // SIGTERM, then SIGKILL after 2 s. Idempotent.
  void Stop();
  // SIGKILL at once.
  void Kill();
  // SIGSTOP and SIGCONT: a paused server keeps its sockets but reads and
  // answers nothing, as a cut link looks to its clients once their send
  // buffers are full. Stop resumes it first.
  void Pause();
  void Resume();

  // Started, not stopped, and accepting connections now.
  bool running() const;
  int port() const { return port_; }
  // nats://127.0.0.1:PORT; empty before a successful Start.
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }
  // The server process's user plus system CPU seconds so far (from
  // /proc/PID/stat); 0 when unknown.
  double CpuSeconds() const;

 private:
  bool StartOnce(const std::string& config, int port);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string error_;
};

// The one server of a benchmark run, started at first use; empty url()
// when it could not be started (see error()).
NatsServer& SharedNatsServer();

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_NATS_SERVER_H_
