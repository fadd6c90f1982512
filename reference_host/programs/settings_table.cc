#include "programs/settings_table.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <iostream>

#include "objects/printable.h"
#include "ops/metrics_endpoint.h"

namespace kvxtool {

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// HOST:PORT of a tcp endpoint: HOST is a name, an address or [IPv6]; PORT
// a number (listening: also * or 0).
bool TcpAddressOk(const std::string& address, bool listen, std::string* why) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    *why = "it has no :PORT";
    return false;
  }
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (host.empty() ||
      (!bracketed && host.find_first_of(":/[]; ") != std::string::npos)) {
    *why = "\"" + host + "\" is not a host";
    return false;
  }
  if (listen && port == "*") return true;
  int value = -1;
  const char* end = port.data() + port.size();
  const auto parsed = std::from_chars(port.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || value < (listen ? 0 : 1) ||
      value > 65535) {
    *why = "the port \"" + port + "\" is not a number from " +
           (listen ? "0" : "1") + " to 65535";
    return false;
  }
  return true;
}

// Stores `raw` into the setting's target. On failure answers false with what
// is wrong in *why.
bool Assign(const Setting& setting, const std::string& raw, std::string* why) {
  const std::string text = Trim(raw);
  switch (setting.kind) {
    case Setting::kText:
      *static_cast<std::string*>(setting.target) = raw;
      return true;
    case Setting::kConnectEndpoints:
    case Setting::kListenEndpoint: {
      const bool listen = setting.kind == Setting::kListenEndpoint;
      std::string detail;
      if (!EndpointSyntaxOk(raw, listen, &detail)) {
        *why = std::string("must be ") +
               (listen ? kListenEndpointForm : kConnectEndpointForm) + " (" +
               detail + ")";
        return false;
      }
      *static_cast<std::string*>(setting.target) = raw;
      return true;
    }
    case Setting::kInt: {
      int64_t value = 0;
      const char* end = text.data() + text.size();
      const auto parsed = std::from_chars(text.data(), end, value);
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        *why = "is not a whole number";
        return false;
      }
      if (value < setting.min || value > setting.max) {
        *why = "must be between " + std::to_string(setting.min) + " and " +
               std::to_string(setting.max);
        return false;
      }
      *static_cast<int*>(setting.target) = static_cast<int>(value);
      return true;
    }
    case Setting::kPercent: {
      char* end = nullptr;
      errno = 0;
      const double value = std::strtod(text.c_str(), &end);
      if (text.empty() || errno != 0 || end != text.c_str() + text.size()) {
        *why = "is not a number";
        return false;
      }
      if (!(value >= 0 && value <= 100)) {
        *why = "must be a percentage between 0 and 100";
        return false;
      }
      *static_cast<double*>(setting.target) = value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool EndpointSyntaxOk(const std::string& endpoint, bool listen,
                      std::string* why) {
  std::vector<std::string> parts;
  if (listen) {
    parts.push_back(endpoint);
  } else {
    size_t start = 0;
    for (;;) {
      const size_t comma = endpoint.find(',', start);
      parts.push_back(Trim(endpoint.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const std::string& part : parts) {
    if (part.empty()) {
      *why = "an endpoint is empty";
      return false;
    }
    if (part.compare(0, 6, "ipc://") == 0) {
      if (part.size() == 6) {
        *why = "ipc:// has no path";
        return false;
      }
      continue;
    }
    if (part.compare(0, 6, "tcp://") != 0) {
      *why = "it has no tcp:// or ipc:// scheme";
      return false;
    }
    if (!TcpAddressOk(part.substr(6), listen, why)) return false;
  }
  return true;
}

CommandLine ParseCommandLine(CLI::App* app, int argc, char** argv,
                             std::string* error) {
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app->help();
    return CommandLine::kHelpShown;
  } catch (const CLI::ParseError& e) {
    *error = std::string(e.what()) + " (see --help)";
    return CommandLine::kError;
  }
  return CommandLine::kParsed;
}

std::vector<Setting> StageSettings(kvxhost::ServiceStageOptions* st) {
  using K = Setting::Kind;
  return {
      {"stage", "workers", "--workers",
       "threads of the service stage that answer requests", K::kInt,
       &st->workers, 1, 256},
      {"stage", "delay_us", "--delay-us",
       "base delay before a request is answered, microseconds", K::kInt,
       &st->delay_us, 0, 10000000},
      {"stage", "jitter_us", "--jitter-us",
       "random extra delay, up to this many microseconds", K::kInt,
       &st->jitter_us, 0, 10000000},
      {"stage", "drop_percent", "--drop-percent",
       "share of requests that get no answer at all, percent", K::kPercent,
       &st->drop_percent},
      {"stage", "late_percent", "--late-percent",
       "share of requests answered only after late_delay_ms, percent",
       K::kPercent, &st->late_percent},
      {"stage", "late_delay_ms", "--late-delay-ms",
       "delay of a late answer, milliseconds; must exceed timeout_ms",
       K::kInt, &st->late_delay_ms, 0, 600000},
      {"stage", "type3_percent", "--type3-percent",
       "share of answers sent with packet type 3 instead of 1, percent",
       K::kPercent, &st->type3_percent},
      {"stage", "queue_max", "--queue-max",
       "requests waiting for their answer; past it requests are refused",
       K::kInt, &st->queue_max, 1, 1000000},
  };
}

std::vector<Setting> TransportSettings(kvxhost::ZmqPipeOptions* t,
                                       bool host) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"transport", "endpoint", "--endpoint",
       host ? "the service process to connect to: tcp://HOST:PORT or "
              "ipc://PATH, or several separated by commas (calls are spread "
              "over the connected ones); set, the pipe is the transport "
              "instead of the in-process stage"
            : "where to listen: tcp://ADDRESS:PORT (port * picks a free "
              "one) or ipc://PATH",
       host ? K::kConnectEndpoints : K::kListenEndpoint, &t->endpoint},
      {"transport", "send_hwm", "--send-hwm",
       "frames queued per connection in the library; past it they wait in "
       "the transport's backlog", K::kInt,
       &t->socket.send_hwm, 1, 10000},
      {"transport", "send_timeout_ms", "--send-timeout-ms",
       "a send that finds the transport's queue full holds its caller at "
       "most this long, and a connection that takes nothing for this long "
       "has its waiting requests dropped as not delivered, milliseconds "
       "(keep below the calls' timeout_ms); on NATS, a request that has "
       "waited this long for the publisher thread is dropped as not delivered",
       K::kInt, &t->socket.send_timeout_ms, 1, 600000},
      {"transport", "receive_hwm", "--receive-hwm",
       "frames buffered per connection on receipt (each up to 68 KiB)",
       K::kInt, &t->socket.receive_hwm, 1, 1000},
      {"transport", "reconnect_ms", "--reconnect-ms",
       "first reconnect attempt after a connection is lost, milliseconds",
       K::kInt, &t->socket.reconnect_ms, 1, 600000},
      {"transport", "reconnect_max_ms", "--reconnect-max-ms",
       "ceiling of the doubling reconnect interval, milliseconds (0: no "
       "doubling)",
       K::kInt, &t->socket.reconnect_max_ms, 0, 600000},
      {"transport", "heartbeat_ms", "--heartbeat-ms",
       "interval of liveness pings on each connection, milliseconds (0: off; "
       "each costs a few bytes both ways per connection)",
       K::kInt, &t->socket.heartbeat_ms, 0, 600000},
      {"transport", "heartbeat_timeout_ms", "--heartbeat-timeout-ms",
       "a peer silent this long is dropped, milliseconds (shorter: a lost "
       "peer is found sooner, and a stalled one dropped sooner)", K::kInt,
       &t->socket.heartbeat_timeout_ms, 0, 600000},
      {"transport", "connect_attempt_ms", "--connect-attempt-ms",
       "a connection attempt not completed within this long is made again, "
       "milliseconds, so a healed link is used within about this plus "
       "reconnect_max_ms (keep above the network's round trip)",
       K::kInt, &t->socket.connect_attempt_ms, 10, 600000},
      {"transport", "handshake_ms", "--handshake-ms",
       "a connection that has not completed the handshake within this long "
       "is closed, milliseconds",
       K::kInt, &t->socket.handshake_ms, 100, 60000},
      {"transport", "secret_key", "--secret-key",
       "CURVE: this side's secret certificate (FILE.key_secret, mode 0600; "
       "make one with `commagent-service keygen`)",
       K::kText, &t->secret_key_file},
  };
  if (host) {
    rows.push_back({"transport", "service_key", "--service-key",
                    "CURVE: the service's public certificate (FILE.key); "
                    "only a service holding its secret key is accepted",
                    K::kText, &t->service_key_file});
    rows.push_back({"transport", "connect_timeout_ms", "--connect-timeout-ms",
                    "wait at most this long for the service at start, "
                    "milliseconds",
                    K::kInt, &t->connect_timeout_ms, 0, 600000});
    rows.push_back({"transport", "drain_ms", "--drain-ms",
                    "after the callers end, wait until no answer came for "
                    "this long, milliseconds",
                    K::kInt, &t->drain_ms, 0, 600000});
    rows.push_back({"transport", "sync_wait_ms", "--sync-wait-ms",
                    "a synchronous call reads its answer on its own thread "
                    "this long before a receiving thread takes over, "
                    "milliseconds (0: always through the receiving threads)",
                    K::kInt, &t->sync_wait_ms, 0, 1000});
    rows.push_back({"transport", "links_per_service", "--links-per-service",
                    "connections to each service, each with its own "
                    "receiving thread; requests are spread over them",
                    K::kInt, &t->links_per_service, 1, 16});
    rows.push_back({"transport", "fail_fast", "--fail-fast",
                    "1: a call whose request cannot be sent (no service "
                    "connected, a full queue) returns at once with a "
                    "host-made answer, field 90 index 0 set to 1 and no "
                    "payload; 0: it is released and its caller times out",
                    K::kInt, &t->fail_fast, 0, 1});
  } else {
    rows.push_back({"transport", "admit_keys", "--admit-keys",
                    "CURVE: the hosts admitted: a public certificate file, "
                    "or a directory of them",
                    K::kText, &t->admit_keys});
  }
  return rows;
}

std::vector<Setting> NatsSettings(kvxhost::NatsOptions* n, std::string* kind,
                                  bool host) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"transport", "kind", "--transport-kind",
       "zmq (the default) or nats: the transport of <transport>", K::kText,
       kind},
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
  if (host) {
    rows.push_back({"transport", "send_queue", "--send-queue",
                    "NATS: requests waiting for the publisher thread; a "
                    "send that finds it full is not delivered, at once",
                    K::kInt, &n->send_queue, 1, 1000000});
    rows.push_back({"transport", "inbox", "--inbox",
                    "NATS: this host's inbox token: answers come to "
                    "PREFIX.inbox.ID.> (default: a random one)",
                    K::kText, &n->inbox});
  } else {
    rows.push_back({"transport", "subscriptions", "--subscriptions",
                    "NATS: the service's subscriptions to its requests, each "
                    "with a thread that decodes them and hands them to the "
                    "stage",
                    K::kInt, &n->subscriptions, 1, 64});
    // The host reads it from the transport's shared rows.
    rows.push_back({"transport", "connect_timeout_ms", "--connect-timeout-ms",
                    "NATS: the first connect is tried again every "
                    "reconnect_wait_ms until this long has passed, "
                    "milliseconds",
                    K::kInt, &n->connect_timeout_ms, 0, 600000});
  }
  return rows;
}

std::vector<Setting> BudgetSettings(kvxhost::PeerBudgetLimits* b) {
  using K = Setting::Kind;
  return {
      {"transport", "peer_messages", "--peer-messages",
       "requests and answers one peer may have in flight", K::kInt,
       &b->peer_messages, 1, 100000},
      {"transport", "peer_bytes", "--peer-bytes",
       "bytes one peer may have in flight", K::kInt, &b->peer_bytes,
       256 * 1024, 1 << 30},
      {"transport", "total_messages", "--total-messages",
       "requests and answers all peers together may have in flight "
       "(past it, peers below their fair share, up to twice it)",
       K::kInt, &b->total_messages, 1, 1000000},
      {"transport", "total_bytes", "--total-bytes",
       "bytes all peers together may have in flight (past it, peers "
       "below their fair share, up to twice it)", K::kInt,
       &b->total_bytes, 1 << 20, 1 << 30},
  };
}

std::vector<Setting> MetricsSettings(MetricsOptions* m, bool host) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"metrics", host ? "host_listen" : "service_listen", "--metrics-listen",
       "serve /metrics (Prometheus), /healthz and /readyz over HTTP at "
       "HOST:PORT (PORT alone: loopback; 0: a free port)",
       K::kText, &m->listen},
  };
  if (host) {
    rows.push_back({"metrics", "linger_ms", "--metrics-linger-ms",
                    "keep the metrics endpoint up this long after the run, "
                    "so that a last scrape sees the final counts, "
                    "milliseconds",
                    K::kInt, &m->linger_ms, 0, 3600000});
  }
  return rows;
}

std::string MetricsListenProblem(const MetricsOptions& m, bool host) {
  if (m.listen.empty()) return std::string();
  std::string form, why;
  if (kvxops::ParseListenAddress(m.listen, &form, &why)) return std::string();
  return std::string("--metrics-listen (") +
         (host ? "host_listen" : "service_listen") + " of <metrics>) \"" +
         kvxhost::Printable(m.listen) + "\": " + why;
}

std::string TransportReason(const CLI::App& app, kvxhost::XmlConfigNode* root,
                            const std::string& file, bool nats) {
  for (const char* flag : {"--nats", "--transport-kind"}) {
    const CLI::Option* option = app.get_option_no_throw(flag);
    if (option != nullptr && option->count() > 0) {
      return std::string(flag) + " was given";
    }
  }
  kvxhost::XmlConfigNode* node =
      root != nullptr ? root->Child("transport") : nullptr;
  if (node != nullptr && node->node().attribute("kind")) {
    return "kind=\"" + kvxhost::Printable(node->node().attribute("kind").value()) +
           "\" of <transport> in " + file;
  }
  return nats ? "kind=\"nats\"" : "ZeroMQ unless --nats or kind=\"nats\" of "
                                   "<transport> is given";
}

std::string TransportKindProblem(const CLI::App& app,
                                 kvxhost::XmlConfigNode* root,
                                 const std::string& file, bool nats,
                                 const std::string& reason) {
  // Scratch targets: only the names are wanted.
  kvxhost::ZmqPipeOptions zmq;
  kvxhost::PeerBudgetLimits budget;
  kvxhost::NatsOptions bus;
  std::string kind;
  std::vector<Setting> zmq_rows, nats_rows;
  for (const auto& rows : {TransportSettings(&zmq, true),
                           TransportSettings(&zmq, false),
                           BudgetSettings(&budget)}) {
    zmq_rows.insert(zmq_rows.end(), rows.begin(), rows.end());
  }
  nats_rows = NatsSettings(&bus, &kind, true);
  for (const Setting& row : NatsSettings(&bus, &kind, false)) {
    nats_rows.push_back(row);  // the service's own rows too
  }
  // Read by both kinds.
  const std::set<std::string> shared = {"kind", "connect_timeout_ms",
                                        "drain_ms", "fail_fast",
                                        "send_timeout_ms"};
  const std::vector<Setting>& wrong = nats ? zmq_rows : nats_rows;
  const std::string uses = std::string(", and this run uses ") +
                           (nats ? "NATS" : "ZeroMQ") + " (" + reason + ")";
  const char* other = nats ? "ZeroMQ" : "NATS";
  kvxhost::XmlConfigNode* node =
      root != nullptr ? root->Child("transport") : nullptr;
  for (const Setting& row : wrong) {
    if (shared.count(row.attr) != 0) continue;
    if (node != nullptr && node->node().attribute(row.attr)) {
      return file + ": attribute \"" + row.attr + "\" of <transport> is read by " +
             other + " only" + uses;
    }
    const CLI::Option* option =
        row.flag != nullptr ? app.get_option_no_throw(row.flag) : nullptr;
    if (option != nullptr && option->count() > 0) {
      return std::string(row.flag) + " is read by " + other + " only" + uses;
    }
  }
  return std::string();
}

SettingOptions::SettingOptions(CLI::App* app,
                               const std::vector<Setting>& table)
    : table_(table), given_(table.size()), options_(table.size()) {
  for (size_t i = 0; i < table_.size(); ++i) {
    const Setting& s = table_[i];
    std::string help = std::string(s.help) + " [<" + s.section + " " +
                       s.attr + "=..>]";
    options_[i] = app->add_option(s.flag, given_[i], help)
                      ->type_name(s.kind == Setting::kInt       ? "INT"
                                  : s.kind == Setting::kPercent ? "PERCENT"
                                  : s.kind == Setting::kText    ? "TEXT"
                                                                : "ENDPOINT");
  }
}

bool SettingOptions::Apply(kvxhost::XmlConfigNode* root,
                           const std::string& file, std::string* error) const {
  std::string why;
  for (size_t i = 0; i < table_.size(); ++i) {
    const Setting& s = table_[i];
    kvxhost::XmlConfigNode* section =
        root != nullptr ? root->Child(s.section) : nullptr;
    // An option given replaces the attribute, which is then not read: one
    // file serves both programs (the host's list of endpoints, a service
    // started with its own --endpoint).
    if (section != nullptr && options_[i]->count() == 0) {
      if (const char* raw = section->GetAttrValue(s.attr)) {
        if (!Assign(s, raw, &why)) {
          *error = file + ": attribute \"" + s.attr + "\" of <" + s.section +
                   "> " + why + ": \"" + raw + "\"";
          return false;
        }
      }
    }
    if (options_[i]->count() > 0 && !Assign(s, given_[i], &why)) {
      *error = std::string(s.flag) + " " + why + ": \"" + given_[i] + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace kvxtool
