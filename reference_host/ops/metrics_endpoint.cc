/*
 * Runs a small HTTP server that answers the health and readiness paths itself and leaves the
 * metrics path to the Prometheus exposer. Start parses the address, then constructs the exposer,
 * whose server calls back on the same thread; thread-local pointers carry the endpoint's data into
 * those callbacks. InitContext enters the server's context in a registry, where BeginRequest later
 * finds the metrics object to ask for readiness. The destructor stops the server first and removes
 * the registry entry after it.
 */
#include "ops/metrics_endpoint.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "objects/thread_annotations.h"

namespace kvxops {

namespace {

// The limit of five characters keeps atoi from overflowing; 99999 still passes here and is turned
// down by the caller's range check.
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The server's context of each endpoint, for the /readyz handler: the
// HTTP server hands a request its context only. Guarded by RegistryMutex;
// entries are added while an endpoint starts and removed after its server
// stopped, so a handler never finds an ended endpoint.
kvxhost::Mutex& RegistryMutex() {
  static kvxhost::Mutex mutex;
  return mutex;
}
std::map<const mg_context*, ProgramMetrics*>& Registry()
    KVXH_REQUIRES(RegistryMutex()) {
  static std::map<const mg_context*, ProgramMetrics*> registry;
  return registry;
}

// Set on the starting thread around the server's start: the server calls
// init_context and log_message there.
thread_local ProgramMetrics* t_starting = nullptr;
// Points at the endpoint's context_, so that InitContext can hand back the key under which it
// registered the endpoint.
thread_local const mg_context** t_context = nullptr;
thread_local std::string* t_start_error = nullptr;

// Does nothing on a thread that is not inside Start, where the pointers are null.
void InitContext(const mg_context* ctx) {
  if (t_starting == nullptr) return;
  kvxhost::MutexLock guard(&RegistryMutex());
  Registry()[ctx] = t_starting;
  *t_context = ctx;
}

// Keeps the first message only, which Start then puts into its error line.
int LogMessage(const mg_connection*, const char* message) {
  if (t_start_error != nullptr && t_start_error->empty() &&
      message != nullptr) {
    *t_start_error = message;
  }
  return 1;  // not written to standard error by the server
}

// Returns the status because a nonzero result from the begin_request callback tells the server
// that the request has been answered.
int Reply(mg_connection* conn, int status, const char* reason,
          const std::string& body) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: %zu\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n%s",
            status, reason, body.size(), body.c_str());
  return status;
}

// /healthz and /readyz; every other path goes on to the exposer (/metrics)
// or gets 404.
int BeginRequest(mg_connection* conn) {
  // Returning 0 passes the request on to the server's further handling.
  const mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr || info->local_uri == nullptr) return 0;
  if (std::strcmp(info->local_uri, "/healthz") == 0) {
    return Reply(conn, 200, "OK", "ok\n");
  }
  if (std::strcmp(info->local_uri, "/readyz") != 0) return 0;
  std::string why = "not started";
  {
    // NotReady runs with the registry locked, so an entry cannot be erased during the call. The
    // order is registry first, then whatever lock NotReady takes; an implementation must not come
    // back into the registry.
    kvxhost::MutexLock guard(&RegistryMutex());
    const auto it = Registry().find(mg_get_context(conn));
    if (it != Registry().end()) why = it->second->NotReady();
  }
  if (why.empty()) return Reply(conn, 200, "OK", "ready\n");
  return Reply(conn, 503, "Service Unavailable", "not ready: " + why + "\n");
}

// One connection to host:port, closed at once: it wakes the server's
// accepting thread.
void Knock(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // The text form decides the family: IPv4 is tried first, then IPv6, and anything else ends
  // without a connection. Names are not resolved.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    return;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)connect(fd, reinterpret_cast<sockaddr*>(&address), size);
  close(fd);
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* server_form,
                        std::string* why) {
  std::string host = "127.0.0.1";
  std::string port = text;
  bool v6 = false;
  // The last colon separates the port, so "[::1]:9464" gives host "[::1]" and port "9464". An IPv6
  // address without brackets, such as "::1", splits into ":" and "1" and fails the host check
  // below.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      v6 = true;
    }
  }
  if (!AllDigits(port) || std::atoi(port.c_str()) > 65535) {
    *why = "the port must be a number from 0 to 65535 (HOST:PORT, or PORT "
           "alone for loopback)";
    return false;
  }
  // Replaced before the check because inet_pton takes numeric addresses only.
  if (host == "localhost") host = "127.0.0.1";
  unsigned char address[16];
  if (v6 ? inet_pton(AF_INET6, host.c_str(), address) != 1
         : inet_pton(AF_INET, host.c_str(), address) != 1) {
    *why = "the host must be an IPv4 address, an IPv6 address in brackets "
           "([::1]) or localhost";
    return false;
  }
  *server_form = (v6 ? "[" + host + "]" : host) + ":" +
                 std::to_string(std::atoi(port.c_str()));
  return true;
}

MetricsEndpoint::MetricsEndpoint(std::shared_ptr<ProgramMetrics> metrics)
    : metrics_(std::move(metrics)) {}

// The order matters: the server's threads must be gone before the registry entry is, since a
// request still running may look it up. Start leaves wake_port_ at 0 when it learns no port, and
// then the server ends without knocks.
MetricsEndpoint::~MetricsEndpoint() {
  if (exposer_ && wake_port_ > 0) {
    // The server's threads end here; knocks wake its accepting thread
    // until they have, so that the end takes milliseconds, not the
    // thread's poll timeout.
    std::atomic<bool> ended{false};
    std::thread knocker([this, &ended] {
      while (!ended.load()) {
        Knock(wake_host_, wake_port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Blocks until the server's threads have ended, which is why the knocking needs a thread of
    // its own. The flag is set only after this returns.
    exposer_.reset();
    ended.store(true);
    knocker.join();
  }
  // Covers the end without knocks; after the branch above it does nothing.
  exposer_.reset();
  if (context_ != nullptr) {
    kvxhost::MutexLock guard(&RegistryMutex());
    Registry().erase(context_);
  }
}

bool MetricsEndpoint::Start(const std::string& listen, std::string* bound,
                            std::string* error) {
  std::string form, why;
  if (!ParseListenAddress(listen, &form, &why)) {
    *error = "metrics address \"" + listen + "\": " + why;
    return false;
  }
  CivetCallbacks callbacks;
  callbacks.begin_request = BeginRequest;
  callbacks.init_context = InitContext;
  callbacks.log_message = LogMessage;
  std::string start_error;
  // Must be set before the exposer is constructed, since its constructor starts the server and so
  // runs the callbacks. They are cleared right after, on success and failure alike, because two of
  // them point at this call's locals and this object.
  t_starting = metrics_.get();
  t_context = &context_;
  t_start_error = &start_error;
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", form, "num_threads", "2",
                                 "request_timeout_ms", "5000"},
        &callbacks);
  } catch (const std::exception&) {
    exposer_.reset();
  }
  t_starting = nullptr;
  t_context = nullptr;
  t_start_error = nullptr;
  // The context may have been registered before the start failed. Its entry goes now, so that no
  // key of an ended server stays behind and the destructor has nothing to erase.
  if (!exposer_ && context_ != nullptr) {
    kvxhost::MutexLock guard(&RegistryMutex());
    Registry().erase(context_);
    context_ = nullptr;
  }
  if (!exposer_) {
    *error = "cannot listen at " + form + " for metrics" +
             (start_error.empty() ? std::string()
                                  : ": " + start_error.substr(
                                               0, start_error.find('\n')));
    return false;
  }
  // The exposer holds only a weak pointer to the metrics; metrics_ keeps them alive for the
  // scrapes.
  exposer_->RegisterCollectable(metrics_);
  // Asked of the server because port 0 in the request means the system picked one.
  const std::vector<int> ports = exposer_->GetListeningPorts();
  const std::string host = form.substr(0, form.rfind(':'));
  wake_port_ = ports.empty() ? 0 : ports.front();
  // The brackets come off for inet_pton in Knock: "[::1]" becomes "::1".
  wake_host_ = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  // A wildcard address is for listening, not a destination, so the knocks go to loopback, which
  // the wildcard covers.
  if (wake_host_ == "0.0.0.0") wake_host_ = "127.0.0.1";
  if (wake_host_ == "::") wake_host_ = "::1";
  *bound = host + ":" + (ports.empty() ? std::string("?")
                                       : std::to_string(ports.front()));
  return true;
}

}  // namespace kvxops
