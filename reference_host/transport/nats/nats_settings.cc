/*
 * Describes the NATS options as a table of settings, checks the filled-in values and hands them on
 * as host or service options. One options struct carries the data: the rows point into it, the
 * shared timings are copied into it, the check completes it with a client name, and the accessors
 * return it or a copy. The order therefore matters: fill the rows, take the timings on the host,
 * check, and only then ask for the options. A single flag, fixed at construction, selects the
 * host's or the service's side throughout.
 */
#include "transport/nats/nats_settings.h"

#include <unistd.h>

#include "transport/nats/nats_options.h"
#include "transport/nats/nats_service.h"

namespace kvxhost {

namespace {

// The <transport kind="nats"> rows. `host` adds the rows only the host
// reads (inbox).
std::vector<Setting> NatsRows(NatsOptions* n, bool host) {
  using K = Setting::Kind;
  // Each row holds a raw pointer into *n, so the struct must outlive the rows and stay at the same
  // address. Numeric rows end with their lowest and highest value, and text rows have none. The
  // byte limits run from 65536 to 1 << 30 (1073741824), which still fits a 32-bit int.
  std::vector<Setting> rows = {
      {"transport", "servers", "--nats",
       "NATS: the servers, nats://HOST:PORT or tls://HOST:PORT separated by "
       "commas; given, the transport is NATS",
       K::kText, &n->servers},
      {"transport", "service", "--service",
       "NATS: the service's name: requests go to PREFIX.req.NAME, served by "
       "queue group NAME",
       K::kText, &n->service},
      {"transport", "subject_prefix", "--subject-prefix",
       "NATS: the first tokens of every subject", K::kText,
       &n->subject_prefix},
      {"transport", "creds", "--creds",
       "NATS: a credentials file (user JWT and seed, mode 0600)", K::kText,
       &n->creds},
      {"transport", "nkey_seed", "--nkey-seed",
       "NATS: a file holding an NKey user seed (mode 0600; make one with "
       "`commagent-service nkeygen FILE`)",
       K::kText, &n->nkey_seed},
      {"transport", "tls_ca", "--tls-ca",
       "NATS: the certificate authority that signed the server's "
       "certificate (PEM)",
       K::kText, &n->tls_ca},
      {"transport", "tls_cert", "--tls-cert",
       "NATS: this client's certificate (PEM), with tls_key", K::kText,
       &n->tls_cert},
      {"transport", "tls_key", "--tls-key",
       "NATS: this client's private key (PEM, mode 0600)", K::kText,
       &n->tls_key},
      {"transport", "reconnect_wait_ms", "--reconnect-wait-ms",
       "NATS: wait between reconnect attempts to a server, milliseconds",
       K::kInt, &n->reconnect_wait_ms, 1, 60000},
      {"transport", "reconnect_buffer_bytes", "--reconnect-buffer-bytes",
       "NATS: bytes of publishes kept while reconnecting; past it a call is "
       "not delivered",
       K::kInt, &n->reconnect_buffer_bytes, 64 * 1024, 1 << 30},
      {"transport", "pending_msgs_limit", "--pending-msgs-limit",
       "NATS: messages the subscription may hold unread; past it they are "
       "dropped and counted (slow consumer)",
       K::kInt, &n->pending_msgs_limit, 1, 10000000},
      {"transport", "pending_bytes_limit", "--pending-bytes-limit",
       "NATS: bytes the subscription may hold unread; past it messages are "
       "dropped and counted (slow consumer)",
       K::kInt, &n->pending_bytes_limit, 64 * 1024, 1 << 30},
      {"transport", "send_asap", "--send-asap",
       "NATS: 1: each publish is written at once by its caller (lowest "
       "latency); 0: by libnats' flusher thread (fewer writes)",
       K::kInt, &n->send_asap, 0, 1},
      {"transport", "ping_interval_ms", "--ping-interval-ms",
       "NATS: a liveness ping to the server this often, milliseconds; with "
       "max_pings_out, how soon a silent cut is noticed (shorter: sooner, "
       "and a ping more per connection each interval)",
       K::kInt, &n->ping_interval_ms, 10, 600000},
      {"transport", "max_pings_out", "--max-pings-out",
       "NATS: pings unanswered before the connection counts as dead and "
       "the next server of the list is tried (1 is quickest, and is fooled "
       "by one slow answer)",
       K::kInt, &n->max_pings_out, 1, 1000},
      {"transport", "write_deadline_ms", "--write-deadline-ms",
       "NATS: a socket write that cannot complete within this long makes "
       "the connection count as dead, milliseconds (0: writes block with "
       "no limit)",
       K::kInt, &n->write_deadline_ms, 0, 600000},
  };
  // The side that isn't chosen gets no row, so its members of the struct keep their defaults: for
  // the host, nothing here writes `subscriptions`.
  if (host) {
    rows.push_back({"transport", "connections", "--connections",
                    "NATS: the host's connections to the bus, each with its "
                    "own publisher and delivery thread; the callers' threads "
                    "are spread over them (more: more throughput, a thread "
                    "pair and a socket more each)",
                    K::kInt, &n->connections, 1, 64});
    rows.push_back({"transport", "send_queue", "--send-queue",
                    "NATS: requests waiting for the publisher thread; a "
                    "send that finds it full is not delivered, at once",
                    K::kInt, &n->send_queue, 1, 1000000});
    rows.push_back({"transport", "inbox", "--inbox",
                    "NATS: this host's inbox token: answers come to "
                    "PREFIX.inbox.ID.> (default: a random one)",
                    K::kText, &n->inbox});
  } else {
    // With separate answers an instance opens 1 + subscriptions connections, so the maximum of 64
    // means 65 sockets to the server, not 64.
    rows.push_back({"transport", "subscriptions", "--subscriptions",
                    "NATS: the service's subscriptions to its requests, each "
                    "with a thread that decodes them and hands them to the "
                    "stage",
                    K::kInt, &n->subscriptions, 1, 64});
    rows.push_back({"transport", "separate_answers", "--separate-answers",
                    "NATS: 1: each subscription's answers leave on a "
                    "connection of their own (more throughput; needs a "
                    "credential that may publish to the hosts' inboxes, "
                    "which allow_responses does not give); 0: on the "
                    "connection that took the request; -1: 1 without "
                    "authentication, else 0",
                    K::kInt, &n->separate_answers, -1, 1});
    // The host reads it from the transport's shared rows.
    rows.push_back({"transport", "connect_timeout_ms", "--connect-timeout-ms",
                    "NATS: the first connect is tried again every "
                    "reconnect_wait_ms until this long has passed, "
                    "milliseconds",
                    K::kInt, &n->connect_timeout_ms, 0, 600000});
  }
  return rows;
}

// The rows fill `nats_`; the service's options are made of it and of the
// parts every service shares.
class NatsSettings : public KindSettings {
 public:
  explicit NatsSettings(bool host) : host_(host) {}

  std::vector<Setting> Rows() override { return NatsRows(&nats_, host_); }

  // The host reads the shared timings from the default kind's rows.
  void TakeTimings(const SharedTimings& t) override {
    // Plain overwrites: a value already in these members is lost. Only the service has a
    // connect_timeout_ms row of its own, so on the host this copy is what sets it.
    nats_.connect_timeout_ms = t.base.connect_timeout_ms;
    nats_.drain_ms = t.base.drain_ms;
    nats_.fail_fast = t.base.fail_fast;
    nats_.send_timeout_ms = t.send_timeout_ms;
  }

  // Answers false with *error filled at the first problem, and leaves *error alone on success. It
  // also changes the options, so it must run before they are used.
  bool Check(const KindRun& run, std::string* error) override {
    // The name is set before the checks so that they see the finished options. For a service it is
    // the program's name, the service's name and the process id, such as "svc echo 4711", which
    // tells apart instances of one service on the same machine.
    nats_.client_name =
        host_ ? run.client_name
              : run.client_name + " " + nats_.service + " " +
                    std::to_string(getpid());
    // An empty string means no problem. Otherwise the text is appended straight after the word
    // "attribute", so it has to begin with the attribute's name to read properly.
    const std::string problem = CheckNatsOptions(nats_, host_);
    if (!problem.empty()) {
      *error = run.where + "<transport kind=\"nats\">: attribute " + problem;
      return false;
    }
    // Comes after the attribute check, so a bad attribute is reported first. Without credentials
    // the run is refused unless the caller explicitly allowed an insecure one.
    if (!run.insecure && !NatsAuthenticated(nats_)) {
      *error = InsecureNatsRefusal(nats_);
      return false;
    }
    return true;
  }

  // A reference to the live member, not a snapshot: it is valid only while this object lives, and
  // later writes through the rows show in it.
  const TransportOptions& host_options() const override { return nats_; }

  // Rebuilds service_ and returns a reference to it, so a second call changes what the first
  // caller sees.
  const ServiceOptions& ServiceOptionsWith(
      const ServiceOptions& common) override {
    // Assigns only the base part. Members that NatsServiceOptions adds are untouched by it, so
    // drain_timeout_ms keeps its default of 30000.
    static_cast<ServiceOptions&>(service_) = common;
    // A copy taken now: the client name is in it only if Check has already run, and later changes
    // to nats_ don't reach it.
    service_.nats = nats_;
    return service_;
  }

 private:
  const bool host_;
  NatsOptions nats_;
  NatsServiceOptions service_;  // made of the others at run
};

}  // namespace

std::unique_ptr<KindSettings> MakeNatsSettings(bool host) {
  return std::make_unique<NatsSettings>(host);
}

}  // namespace kvxhost
