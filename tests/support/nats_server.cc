/*
 * Runs a nats-server as a child process on loopback and controls it with signals. Start picks a
 * port, spawns the server and polls until that very child is listening; Stop, Kill, Pause and
 * Resume then act on it, and its processor time is read from /proc. All of them rely on pid_: a
 * positive value means a child that has not been reaped yet, and it goes back to -1 as soon as the
 * child is reaped, so that no signal can reach an unrelated process that was later given the same
 * number.
 */
#include "support/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kvxtest {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port nobody listens on now: bound to 0 on loopback, then released.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // When bind or getsockname fails, port stays 0, which Start takes to mean that no port was
    // found.
    port = ntohs(a.sin_port);
  }
  // From here until the server binds it, the port is open to any process, which is why Start tries
  // again with a fresh one.
  close(fd);
  return port;
}

// Tells only that something accepts connections on the port, not which process does.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in a = Loopback(port);
  const bool ok =
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`:
// the listening entry of /proc/net/tcp names the socket's inode, and one
// of the process's descriptors must be that socket. Another process's
// server that took the port meanwhile (a test run beside this one) accepts
// connections too, but is not ours.
bool ListensOn(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits,
        uid, timeout, node;
    // The two queue sizes are joined by a colon into one word, and so are the timer's two values,
    // which makes the inode the tenth word.
    fields >> slot >> address >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeout >> node;
    if (address == local && state == "0A") {  // LISTEN
      inode = node;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  // A server holds a few dozen descriptors at most.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64];
    const std::string path = fds + std::to_string(fd);
    // readlink does not terminate its result, so one byte is held back for the zero. A descriptor
    // number that is not open fails and is skipped.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (want == target) return true;
  }
  return false;
}

}  // namespace

bool NatsServer::Start(const std::string& config, int port) {
  error_.clear();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A caller's own port is tried once; with port 0, each of up to five attempts asks for a new
    // one.
    const int chosen = port != 0 ? port : FreePort();
    if (chosen == 0) {
      error_ = "no free loopback port";
      return false;
    }
    if (StartOnce(config, chosen)) return true;
    // A positive pid_ here is a child that is still running but did not listen in time. The Stop
    // below ends and reaps it.
    if (port != 0 || pid_ > 0) break;  // only an early exit is tried again
  }
  Stop();
  return false;
}

bool NatsServer::StartOnce(const std::string& config, int port) {
  const std::string port_text = std::to_string(port);
  const char* program = "/usr/sbin/nats-server";
  // posix_spawnp uses a name containing a slash as it is and looks a bare name up in PATH.
  if (access(program, X_OK) != 0) program = "nats-server";
  // The array only borrows its strings; port_text and config both outlive the spawn call.
  std::vector<const char*> argv = {program, "-a", "127.0.0.1", "-p",
                                   port_text.c_str()};
  if (!config.empty()) {
    argv.push_back("-c");
    argv.push_back(config.c_str());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, program, &actions, nullptr,
                              const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and after a failure pid_ holds no usable value.
  if (rc != 0) {
    pid_ = -1;
    error_ = "could not start nats-server (scripts/install-deps installs it)";
    return false;
  }
  port_ = port;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port) && ListensOn(pid_, port)) {
      url_ = "nats://127.0.0.1:" + port_text;
      return true;
    }
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, and its pid once it has exited, which
    // also reaps it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited: the port was taken, or a bad configuration
      error_ = "nats-server exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "nats-server did not listen within 5 s";
  return false;
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  Resume();  // a stopped process would not handle SIGTERM
  kill(pid_, SIGTERM);
  // Allows 200 waits of 10 ms, about 2 s, for an orderly exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
}

void NatsServer::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a paused process, so no Resume is needed first, and the blocking wait is
  // short.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void NatsServer::Pause() {
  // The paused server's sockets stay open: clients see silence, not a closed connection.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void NatsServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// The kernel completes connections for a listening socket even while its process is stopped, so a
// paused server still counts as running.
bool NatsServer::running() const { return pid_ > 0 && Accepts(port_); }

double NatsServer::CpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3,
  // utime 14 and stime 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && fields >> f; ++field) {
    if (field == 14) utime = std::atoll(f.c_str());
    if (field == 15) stime = std::atoll(f.c_str());
  }
  // Both values are in clock ticks: 150 + 50 ticks at 100 a second make 2.0 seconds.
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

NatsServer& SharedNatsServer() {
  static NatsServer server;
  // Runs once, on the first call, even if several threads arrive together. The server is returned
  // whether or not it started, so a caller has to check.
  static const bool started = server.Start();
  (void)started;
  return server;
}

}  // namespace kvxtest
