// The settings of the transports, by kind: each kind's rows of the
// configuration file and command line (Setting), the options they fill,
// and the kind's own checks of them. A program holds one TransportKinds,
// which the registry fills with one KindSettings of every registered kind
// (registry.h), reads every kind's rows into them, then picks the kind the
// run uses and asks only that one for its checks and its options. The
// programs name no kind: a new one is its folder plus its row in
// registry.cc.
#ifndef KVX_REFHOST_TRANSPORT_KIND_SETTINGS_H_
#define KVX_REFHOST_TRANSPORT_KIND_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace kvxhost {

// One setting: where it sits in the file, its option, and where it goes.
// The file gives the value first; an option given on the command line wins.
struct Setting {
  // kConnectEndpoints: tcp://HOST:PORT or ipc://PATH, several separated by
  // commas; kListenEndpoint: one, the port may be * or 0 (a free one).
  enum Kind { kInt, kPercent, kText, kConnectEndpoints, kListenEndpoint };
  const char* section;  // element under the root
  const char* attr;
  const char* flag;
  const char* help;
  Kind kind;
  void* target;  // int*, double* or std::string* (text, endpoints), by kind
  int64_t min = 0;
  int64_t max = 0;
};

// What the program tells a kind's checks beyond the kind's own rows.
struct KindRun {
  bool insecure = false;          // --insecure
  bool allow_shared_ipc = false;  // --allow-shared-ipc
  double garbage_percent = 0;     // the service's --garbage-percent
  // The name of the program's connections where a kind shows one: the
  // host's "commagent-host NAME"; a service kind adds what it serves.
  std::string client_name;
  // Put before a line about a setting of the file, when the program has
  // one ("FILE and options: "); may be empty.
  std::string where;
};

// The timings the host's rows of the default kind hold for every kind
// (connect_timeout_ms, drain_ms, fail_fast and send_timeout_ms).
struct SharedTimings {
  TransportOptions base;
  int send_timeout_ms = 0;
};

// One kind's settings for one program (the host's or the service's side,
// fixed when made). Owns its options; the rows point into it, so it stays
// where it was made. Used on the program's main thread only.
class KindSettings {
 public:
  virtual ~KindSettings() = default;
  // The rows of this side, targets inside this object.
  virtual std::vector<Setting> Rows() = 0;
  // Host side: the shared timings this kind's rows hold (default kind), or
  // takes them from the default kind's (any other kind). No-ops by default.
  virtual void ShareTimings(SharedTimings* out) const { (void)out; }
  virtual void TakeTimings(const SharedTimings& timings) { (void)timings; }
  // After the rows are read, when the run uses this kind: false with one
  // line in *error for a usage error (exit 2). May read the files the
  // settings name (keys, credentials).
  virtual bool Check(const KindRun& run, std::string* error) = 0;
  // Host side, after Check: the options MakeHostTransport takes.
  virtual const TransportOptions& host_options() const = 0;
  // Service side, after Check: the options MakeServiceTransport takes, with
  // the parts every service shares taken from `common`.
  virtual const ServiceOptions& ServiceOptionsWith(
      const ServiceOptions& common) = 0;
};

// The flags of the programs a kind may read (KindInfo::flags).
enum KindFlag : unsigned {
  kReadsInsecure = 1u << 0,        // host's --insecure
  kReadsAllowSharedIpc = 1u << 1,  // host's --allow-shared-ipc
};

// What the registry tells of a kind.
struct KindInfo {
  const char* kind;         // "zmq": the attribute kind's value
  const char* name;         // "ZeroMQ": the name in the lines
  const char* read_where;   // "by ZeroMQ": "... is read by ZeroMQ only"
  const char* select_flag;  // an option whose being given picks the kind
  unsigned host_flags;      // KindFlag: the host's flags the kind reads
};

// Every registered kind's settings for one program side, and the kind the
// run uses. Not copied or moved: the rows point into it.
class TransportKinds {
 public:
  explicit TransportKinds(bool host);
  TransportKinds(const TransportKinds&) = delete;
  TransportKinds& operator=(const TransportKinds&) = delete;

  // The default kind's rows (the plain <transport> ones), then the row of
  // the attribute kind, then every other kind's, in registration order.
  std::vector<Setting> Rows();

  // The kind the rows read (or Select set); "zmq" (the default kind)
  // unless told otherwise.
  const std::string& kind() const { return kind_; }
  // Picks the kind of the first select_flag that `given` says was given.
  void Select(const std::function<bool(const char* flag)>& given);
  // Whether kind() is registered.
  bool Known() const;
  // "\"zmq\" or \"nats\"": the kinds as the kind's error line lists them.
  static std::string KnownKinds();
  const KindInfo& info() const;  // kind()'s; Known() must hold
  // The chosen kind's checks; on the host it first takes the default
  // kind's timings. Known() must hold.
  bool Check(const KindRun& run, std::string* error);
  const TransportOptions& host_options() const;
  const ServiceOptions& ServiceOptionsWith(const ServiceOptions& common);

 private:
  KindSettings& chosen() const;

  const bool host_;
  std::string kind_;
  std::vector<std::unique_ptr<KindSettings>> kinds_;  // registration order
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_KIND_SETTINGS_H_
