// Checks on the endpoint a service listens at, made before it binds.
//
// Reach: only a tcp endpoint on a loopback address (127.0.0.0/8, ::1,
// localhost) or an ipc or inproc endpoint counts as local; any other
// address (tcp://*:5555, an interface, another transport) may be reached
// from other machines and must not be served without CURVE.
//
// ipc places: a socket is only as private as its directory. Whoever may
// write the directory may delete the socket and bind one of their own
// there, and take every host's traffic. So the directory of an ipc path
// (by lstat: a symbolic link is not followed) must be owned by the
// service's user and writable by no one else, and every directory above it
// owned by that user or root and writable by others only when sticky (so
// no one else may rename a directory on the way). A path in the abstract
// namespace (ipc://@name) has no file and no permissions at all: anyone on
// the machine may bind or connect to it. Both are refused unless
// `allow_shared` is set (the service's --allow-shared-ipc). A missing
// directory is fine: it is made 0700 by Prepare.
//
// ipc paths: libzmq replaces whatever file sits at the path and leaves the
// socket behind. IpcEndpoint refuses a path that exists and is not a
// socket, and a socket at which a live process still accepts connections
// (a second service there would take the first one's traffic); it removes
// a stale socket (no one accepts), creates the socket's directory 0700 when
// missing, and after the bind makes the socket 0600. Remove() unlinks the
// socket at exit when it is still the one that was bound. Paths in the
// abstract namespace (ipc://@name) have no file: with allow_shared they
// are left alone.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ENDPOINT_CHECK_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ENDPOINT_CHECK_H_

#include <sys/types.h>

#include <string>

namespace kvxhost {

// True for ipc://, inproc:// and tcp:// to a loopback address.
bool IsLocalEndpoint(const std::string& endpoint);

// Empty when `endpoint` is not ipc, or is an ipc place only the service's
// user may change; otherwise the line saying why it is refused (see above).
std::string SharedIpcProblem(const std::string& endpoint);

// True for an ipc endpoint that others than the service's user may reach
// (the abstract namespace, or a shared place that `allow_shared` let in).
bool IsSharedIpc(const std::string& endpoint);

class IpcEndpoint {
 public:
  // `endpoint` may be any endpoint; only ipc:// ones are checked.
  // `allow_shared`: accept a shared place (see above).
  IpcEndpoint(std::string endpoint, bool allow_shared);
  ~IpcEndpoint() = default;
  IpcEndpoint(const IpcEndpoint&) = delete;
  IpcEndpoint& operator=(const IpcEndpoint&) = delete;

  // Before the bind. On refusal returns false with the reason in *error.
  bool Prepare(std::string* error);
  // After a successful bind: makes the socket 0600 and remembers which file
  // it is.
  bool Bound(std::string* error);
  // Unlinks the socket when it is still the file Bound saw. Idempotent.
  void Remove();

  // The file system path; empty when the endpoint has none.
  const std::string& path() const { return path_; }

 private:
  const std::string endpoint_;
  const bool allow_shared_;
  const std::string path_;
  bool bound_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The umask in force while a socket binds: its file is made 0600 from the
// start, not only after the chmod that follows. Restores the old mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t old_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ENDPOINT_CHECK_H_
