#include "transport/zmq/endpoint_check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvxhost {

namespace {

std::string IpcPath(const std::string& endpoint) {
  const std::string scheme = "ipc://";
  if (endpoint.compare(0, scheme.size(), scheme) != 0) return std::string();
  std::string path = endpoint.substr(scheme.size());
  if (path.empty() || path[0] == '@') return std::string();
  return path;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// True when a process accepts connections on the Unix socket at `path`.
bool SomeoneListens(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
      0;
  ::close(fd);
  return live;
}

}  // namespace

bool IsLocalEndpoint(const std::string& endpoint) {
  if (endpoint.compare(0, 6, "ipc://") == 0 ||
      endpoint.compare(0, 9, "inproc://") == 0) {
    return true;
  }
  if (endpoint.compare(0, 6, "tcp://") != 0) return false;
  std::string host = endpoint.substr(6);
  // The port follows the last ':'; an IPv6 address is in brackets.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;  // '*', an interface name, a host name: may be reachable
}

IpcEndpoint::IpcEndpoint(std::string endpoint)
    : path_(IpcPath(endpoint)) {}

bool IpcEndpoint::Prepare(std::string* error) {
  if (path_.empty()) return true;
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
      *error = Errno("cannot make the socket's directory " + dir);
      return false;
    }
    // Exact mode whatever the umask.
    if (::chmod(dir.c_str(), 0700) != 0) {
      *error = Errno("cannot set the mode of " + dir);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = Errno("cannot inspect " + path_);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path_ + " exists and is not a socket; not replacing it";
    return false;
  }
  if (SomeoneListens(path_)) {
    *error = "a service already answers at " + path_ +
             "; stop it first or choose another path";
    return false;
  }
  // A socket nobody accepts on: left by a process that ended.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    *error = Errno("cannot remove the stale socket " + path_);
    return false;
  }
  return true;
}

bool IpcEndpoint::Bound(std::string* error) {
  if (path_.empty()) return true;
  struct stat st {};
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0) {
    *error = Errno("cannot restrict " + path_);
    return false;
  }
  bound_ = true;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

void IpcEndpoint::Remove() {
  if (!bound_) return;
  bound_ = false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

}  // namespace kvxhost
