#include "transport/zmq/endpoint_check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  // Non-blocking: a listener whose backlog is full (one that never
  // accepts) makes connect fail with EAGAIN at once instead of waiting, and
  // it is alive all the same.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          0);
  if (fd < 0) return false;
  const bool live =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
          0 ||
      errno == EAGAIN;
  ::close(fd);
  return live;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

char* Octal(mode_t mode, char (&out)[8]) {
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
  return out;
}

// Why the directory `dir` (which exists, or whose parent will hold it)
// lets someone other than this user replace a socket in it; empty when it
// does not. `own`: the directory itself (owned by this user, writable by
// no one else) rather than one above it (this user or root, writable by
// others only when sticky).
std::string DirectoryProblem(const std::string& dir, bool own) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Errno("cannot inspect the socket's directory " + dir);
  }
  char mode[8];
  if (S_ISLNK(st.st_mode)) {
    if (!own && (st.st_uid == 0 || st.st_uid == ::geteuid())) {
      return std::string();  // a link only root or this user may change
    }
    return dir + " is a symbolic link" +
           (own ? std::string() : " owned by user " +
                                      std::to_string(st.st_uid));
  }
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(st.st_uid == 0 && !own)) {
    return dir + " is owned by user " + std::to_string(st.st_uid) +
           ", not by this service's user " + std::to_string(me);
  }
  const bool others_write = (st.st_mode & 022) != 0;
  if (others_write && (own || (st.st_mode & S_ISVTX) == 0)) {
    return dir + " has mode " + Octal(st.st_mode, mode) +
           ": group or others may write it";
  }
  return std::string();
}

}  // namespace

std::string SharedIpcProblem(const std::string& endpoint) {
  const std::string scheme = "ipc://";
  if (endpoint.compare(0, scheme.size(), scheme) != 0) return std::string();
  const std::string path = endpoint.substr(scheme.size());
  const std::string why =
      " (whoever may replace the socket takes the hosts' traffic); use a "
      "directory only you may write, such as one under $XDG_RUNTIME_DIR, or "
      "give --allow-shared-ipc";
  if (!path.empty() && path[0] == '@') {
    return endpoint + " is in the abstract namespace, which anyone on this "
                      "machine may bind or connect to" + why;
  }
  if (path.empty()) return endpoint + " names no path";
  // The directory itself when it exists; it is made 0700 when missing, and
  // then only the ones above it matter.
  std::string dir = DirectoryOf(path);
  struct stat st {};
  bool own = true;
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) own = false;
  for (;;) {
    if (!own) {
      // The next one up must exist.
      if (dir == "/" || dir == ".") break;
      dir = DirectoryOf(dir);
    }
    const std::string problem = DirectoryProblem(dir, own);
    if (!problem.empty()) {
      return "refusing the ipc socket " + path + ": " + problem + why;
    }
    own = false;
  }
  return std::string();
}

bool IsSharedIpc(const std::string& endpoint) {
  return endpoint.compare(0, 6, "ipc://") == 0 &&
         !SharedIpcProblem(endpoint).empty();
}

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

IpcEndpoint::IpcEndpoint(std::string endpoint, bool allow_shared)
    : endpoint_(std::move(endpoint)),
      allow_shared_(allow_shared),
      path_(IpcPath(endpoint_)) {}

bool IpcEndpoint::Prepare(std::string* error) {
  if (!allow_shared_) {
    const std::string problem = SharedIpcProblem(endpoint_);
    if (!problem.empty()) {
      *error = problem;
      return false;
    }
  }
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
