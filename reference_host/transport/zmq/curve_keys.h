// CURVE keys for the transport, and the service's ZAP handler.
//
// Keys live in certificate files of the format ZeroMQ's own tools write:
// text lines, '#' starting a comment, and under "curve" a line
//     public-key = "<40 characters of Z85>"
// and, in a secret certificate only, a line
//     secret-key = "<40 characters of Z85>"
// The key pair of one party is two files: NAME.key (public: give it to the
// other side) and NAME.key_secret (secret: mode 0600, never copied). A
// secret certificate that group or others may read is refused, as ssh
// refuses such a private key. Keys are read from files named by the
// configuration or the command line; none is ever compiled in.
//
// The service admits a host when the host's public key is on the service's
// allow-list: a certificate file (each public-key line in it is admitted)
// or a directory of them (every entry but hidden ones, not descending;
// each must be a regular file). Every path is read by ReadConfigFile
// (transport/config_file.h): a FIFO, a device or an oversized file is
// refused at once, never read.
//
// ZapHandler answers libzmq's authentication requests for every socket of
// one context (inproc://zeromq.zap.01). It must be started before any
// CURVE server socket of that context binds: libzmq admits CURVE clients
// without asking when no handler is bound.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_CURVE_KEYS_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_CURVE_KEYS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

namespace kvxhost {

// 40 characters of Z85 for a 32-byte key.
constexpr size_t kCurveKeyTextLength = 40;
constexpr size_t kCurveKeyBytes = 32;

// Both keys as Z85 text; `secret` is empty for a public certificate.
struct CurveCertificate {
  std::string public_key;
  std::string secret_key;
};

// The key material a socket needs. Empty strings mean CURVE is off.
// Server: public and secret set, server_key empty. Client: all three set.
struct CurveKeys {
  std::string public_key;  // Z85, own
  std::string secret_key;  // Z85, own
  std::string server_key;  // Z85, the service's public key (clients only)
  bool enabled() const { return !secret_key.empty(); }
};

// True when `text` is 40 characters that decode as Z85.
bool IsZ85Key(const std::string& text);

// Parses the text of one certificate. Requires exactly one public-key line,
// and with `need_secret` exactly one secret-key line whose public half is
// the public key. On failure returns false with the reason in *error.
bool ParseCertificate(const std::string& text, bool need_secret,
                      CurveCertificate* out, std::string* error);

// Reads and parses a certificate file (a regular file of at most 64 KiB).
// What it holds is judged first (a public certificate given as the secret
// one says so); then a secret certificate must be one that neither group
// nor others may read or write.
bool ReadCertificateFile(const std::string& path, bool need_secret,
                         CurveCertificate* out, std::string* error);

// Every public-key line of every certificate under `path` (a file, or a
// directory whose regular files are read); keys as Z85. An empty list is
// an error: it would admit no one, which is never what was meant.
bool LoadAllowList(const std::string& path, std::set<std::string>* keys,
                   std::string* error);

// Makes a key pair (zmq_curve_keypair) and writes BASE.key (0644) and
// BASE.key_secret (0600), making BASE's directory (0700) when it is
// missing. Refuses to replace an existing file. *written gets both paths.
bool WriteKeyPair(const std::string& base, std::vector<std::string>* written,
                  std::string* error);

// Answers ZAP requests: a CURVE client whose public key is in `admitted` is
// let in (status 200, with its key as Z85 for the user id that libzmq then
// gives every message of the connection as "User-Id"); any other request
// is refused (status 400).
class ZapHandler {
 public:
  // `admitted` holds Z85 keys.
  ZapHandler(zmq::context_t* context, std::set<std::string> admitted);
  // Stop().
  ~ZapHandler();
  ZapHandler(const ZapHandler&) = delete;
  ZapHandler& operator=(const ZapHandler&) = delete;

  // Binds inproc://zeromq.zap.01 and starts the thread. On failure returns
  // false with the library's reason in *error.
  bool Start(std::string* error);
  // Stops and joins the thread and closes the socket. Idempotent.
  void Stop();

  int64_t admitted() const { return admitted_count_.load(); }
  int64_t refused() const { return refused_count_.load(); }
  // Called on the handler's thread for each refusal with the peer's
  // address; may be empty. Set before Start.
  void set_on_refused(std::function<void(const std::string&)> on_refused) {
    on_refused_ = std::move(on_refused);
  }

 private:
  void Run();
  void Answer();

  // Constant after Start.
  const std::set<std::string> admitted_;
  std::function<void(const std::string&)> on_refused_;
  int wake_fd_ = -1;

  // Owned by the handler's thread once started.
  zmq::socket_t socket_;
  std::thread thread_;

  // Atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> admitted_count_{0}, refused_count_{0};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_CURVE_KEYS_H_
