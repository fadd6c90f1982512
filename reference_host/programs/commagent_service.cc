// commagent-service: the service process behind the reference host's
// transport. On ZeroMQ it listens on a ROUTER socket, on a NATS bus it
// joins its service's queue group; either way it answers every request the
// way the in-process service stage does, and runs until SIGINT or SIGTERM.
// Then it stops, checks its own message books and prints what it did.
//
// Output: every line is written by a LineLogger thread, so no thread that
// serves peers waits on an output, and a full or closed output costs lines
// (counted), never requests. SIGPIPE is ignored. With --json the summary
// is the only thing on standard output; every other line goes to standard
// error.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "objects/message.h"
#include "objects/printable.h"
#include "objects/xml_config.h"
#include "ops/metrics_endpoint.h"
#include "ops/service_metrics.h"
#include "programs/config_schema.h"
#include "programs/exit_codes.h"
#include "programs/settings_table.h"
#include "transport/line_logger.h"
#include "transport/nats/nats_service.h"
#include "transport/zmq/zmq_policy.h"
#include "transport/zmq/zmq_service.h"

namespace kvxtool {
namespace {

struct ServiceSettings {
  std::string config_path;
  bool json = false;
  bool insecure = false;
  std::string keygen_base;  // set: make a key pair and exit
  kvxhost::ZmqPipeOptions transport;  // endpoint, socket options, keys
  kvxhost::ZmqServiceOptions server;
  std::unique_ptr<kvxhost::XmlConfig> xml;
  // On a NATS bus instead (<transport kind="nats"> or --nats).
  std::string kind = "zmq";
  bool use_nats = false;
  kvxhost::NatsOptions nats;
  std::string nkeygen_path;  // set: make an NKey user seed and exit
  MetricsOptions metrics;    // --metrics-listen (<metrics service_listen>)
  bool nkeygen_public_only = false;  // print the bare public key alone
};

const char* kFooter = R"(The configuration file, when given, is the one the host reads: the
attributes of its <stage> and <transport> elements are used (the host's
elements are accepted and left alone; an unknown element or attribute, or
one given twice, is refused), and an option given on the command line
overrides them. The service listens at the transport's endpoint (default
tcp://127.0.0.1:5555; tcp://*:PORT listens on every interface).

CURVE: with --secret-key (the service's secret certificate) and
--admit-keys (the hosts' public certificates) the service encrypts and
admits only those hosts. Without CURVE the service serves only an ipc
socket in a directory that no one but its user may write; tcp (loopback
too) or a shared ipc place without CURVE is refused unless --insecure is
given: without keys every local program is a peer, and a message of many
parts is held whole before it can be counted. Make key pairs with
`commagent-service keygen BASE` (writes BASE.key and BASE.key_secret).

NATS: with --nats URLS (or <transport kind="nats" servers="..">) the
service joins the bus instead: it serves PREFIX.req.NAME in queue group NAME
(--service NAME, --subject-prefix PREFIX) and prints "ready: serving
PREFIX.req.NAME" once subscribed. On SIGTERM it drains: it stops taking
requests, answers those it holds, flushes and exits. Authentication with
--creds FILE or --nkey-seed FILE (make a seed with `commagent-service
nkeygen FILE`, which prints the public key to give the server), TLS with
--tls-ca, --tls-cert and --tls-key. A server that refuses the credentials
or a permission ends it with exit status 4.

Metrics: with --metrics-listen HOST:PORT (or <metrics
service_listen="..">) the service serves /metrics (Prometheus), /healthz
and /readyz over HTTP there; loopback unless another address is given.
Anyone who reaches the address reads the counts: give one outside loopback
only to a network whose hosts may see them.

Runs until SIGINT or SIGTERM, which drain (NATS) or stop it. SIGUSR1
prints one status line; SIGHUP is ignored. Under systemd (Type=notify) it
says READY=1 once it serves and STOPPING=1 when it drains.

)";

void Error(const std::string& line) {
  std::fprintf(stderr, "commagent-service: error: %s\n",
               kvxhost::ControlsEscaped(line).c_str());
}

// Makes the key pair of `keygen BASE`: the public file and the secret one.
bool Keygen(const std::string& base) {
  std::vector<std::string> written;
  std::string error;
  if (!kvxhost::WriteKeyPair(base, &written, &error)) {
    Error(error);
    return false;
  }
  for (const std::string& path : written) {
    std::printf("wrote %s\n", path.c_str());
  }
  return true;
}

// Reads the file, when one is given, and applies it and the options.
bool LoadSettings(ServiceSettings* s, const SettingOptions& options,
                  std::string* error) {
  kvxhost::XmlConfigNode* root = nullptr;
  if (!s->config_path.empty()) {
    s->xml = std::make_unique<kvxhost::XmlConfig>();
    if (!s->xml->LoadFile(s->config_path, error)) {
      *error = s->config_path + ": " + *error;
      return false;
    }
    root = s->xml->Root();
    // The host's file: every name either program knows is accepted, any
    // other is refused.
    if (root != nullptr &&
        !SharedConfigSchema().Check(*s->xml, s->config_path, error)) {
      return false;
    }
  }
  if (!options.Apply(root, s->config_path, error)) return false;
  if (s->server.stage.drop_percent + s->server.stage.late_percent > 100) {
    *error = "drop_percent and late_percent add up to more than 100";
    return false;
  }
  return true;
}

// What main does after Parse.
enum class Next { kRun, kExit, kUsageError };

// The service's own flags; the settings table adds the rest.
void AddServiceFlags(CLI::App* app, ServiceSettings* s, int* seed) {
  app->add_option("-c,--config", s->config_path,
                  "configuration file (XML, see below); optional")
      ->type_name("FILE");
  app->add_flag("--json",
                s->json, "print the summary at exit as one JSON object, the "
                         "only thing on standard output");
  app->add_flag("--verbose", s->server.verbose,
                "a line for each connection, refused key and registration "
                "(rate-limited)");
  app->add_flag("--insecure", s->insecure,
                "allow serving without CURVE on tcp (loopback or beyond) or a "
                "shared ipc place: every peer that reaches it is trusted, "
                "with the service's memory too; on NATS, allow the bus "
                "without authentication (warns at every start)");
  app->add_flag("--allow-shared-ipc", s->server.allow_shared_ipc,
                "allow an ipc socket in a directory others may write, or in "
                "the abstract namespace (ipc://@name)");
  app->add_option("--seed", *seed, "seed of the answers' jitter")
      ->check(CLI::Range(0, 2147483647));
  app->add_option("--garbage-percent", s->server.garbage_percent,
                  "share of answers replaced by malformed frames, percent")
      ->check(CLI::Range(0.0, 100.0));
  app->add_option("--report-every", s->server.report_every,
                  "print \"requests: N\" every N requests (0: never)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
}

// `nkeygen FILE`: writes the seed and prints its public key; with
// --public-only the key is the only thing on standard output, for $(...).
Next NKeygen(const std::string& path, bool public_only) {
  std::string error;
  const std::string pub = kvxhost::WriteNKeySeed(path, &error);
  if (pub.empty()) {
    Error(error);
    return Next::kUsageError;
  }
  if (public_only) {
    std::printf("%s\n", pub.c_str());
  } else {
    std::printf("wrote %s\npublic key: %s\n",
                kvxhost::Printable(path).c_str(), pub.c_str());
  }
  return Next::kExit;
}

// After the settings are loaded: the transport's kind, then its own checks
// (a NATS service has no socket of its own, so the CURVE and endpoint
// checks are the ZeroMQ transport's).
Next CheckTransport(const CLI::App& app, int seed, ServiceSettings* s) {
  if (app.count("--nats") > 0) s->kind = "nats";
  if (s->kind != "zmq" && s->kind != "nats") {
    Error("attribute \"kind\" of <transport> must be \"zmq\" or \"nats\", "
          "not \"" + kvxhost::Printable(s->kind) + "\"");
    return Next::kUsageError;
  }
  s->use_nats = s->kind == "nats";
  s->nats.client_name = "commagent-service " + s->nats.service + " " +
                        std::to_string(getpid());
  kvxhost::XmlConfigNode* root = s->xml ? s->xml->Root() : nullptr;
  const std::string mismatch = TransportKindProblem(
      app, root, s->config_path, s->use_nats,
      TransportReason(app, root, s->config_path, s->use_nats));
  if (!mismatch.empty()) {
    Error(mismatch);
    return Next::kUsageError;
  }
  if (s->use_nats) {
    const std::string problem = kvxhost::CheckNatsOptions(s->nats, false);
    if (!problem.empty()) {
      Error("<transport kind=\"nats\">: attribute " + problem);
      return Next::kUsageError;
    }
    if (!s->insecure && !kvxhost::NatsAuthenticated(s->nats)) {
      Error(kvxhost::InsecureNatsRefusal(s->nats));
      return Next::kUsageError;
    }
    s->server.stage.seed = static_cast<uint64_t>(seed);
    s->server.stage.report = nullptr;
    return Next::kRun;
  }
  s->server.endpoint = s->transport.endpoint;
  s->server.socket = s->transport.socket;
  s->server.stage.seed = static_cast<uint64_t>(seed);
  // Registrations are reported by the server, escaped, with --verbose.
  s->server.stage.report = nullptr;
  std::string error;
  if (!kvxhost::CheckZmqServicePolicy(s->transport, s->insecure, &s->server,
                                      &error)) {
    Error(error);
    return Next::kUsageError;
  }
  return Next::kRun;
}

Next Parse(int argc, char** argv, ServiceSettings* s) {
  std::vector<Setting> table = ServiceSettingsTable(
      &s->server.stage, &s->transport, &s->server.budget);
  const std::vector<Setting> nats =
      NatsSettings(&s->nats, &s->kind, /*host=*/false);
  table.insert(table.end(), nats.begin(), nats.end());
  const std::vector<Setting> metrics =
      MetricsSettings(&s->metrics, /*host=*/false);
  table.insert(table.end(), metrics.begin(), metrics.end());

  CLI::App app{
      "Service process for the reference host's transport: answers the "
      "requests of connected hosts after a delay with jitter, drops a share, "
      "answers a share late, and consumes one-way requests.",
      "commagent-service"};
  int seed = 1;
  AddServiceFlags(&app, s, &seed);
  CLI::App* keygen = app.add_subcommand(
      "keygen", "make a CURVE key pair: BASE.key (public, give it to the "
                "other side) and BASE.key_secret (mode 0600), then exit");
  keygen->add_option("base", s->keygen_base, "path of the files, less .key")
      ->required();
  CLI::App* nkeygen = app.add_subcommand(
      "nkeygen", "make an NKey user seed for the NATS server's "
                 "authorization: writes FILE (mode 0600) and prints the "
                 "public key, then exits");
  nkeygen->add_option("file", s->nkeygen_path, "the seed file to write")
      ->required();
  nkeygen->add_flag("--public-only", s->nkeygen_public_only,
                    "print the public key alone, for export KEY=$(...)");
  const SettingOptions options(&app, table);
  app.footer(kFooter + ExitStatusHelp(Program::kService));

  std::string error;
  switch (ParseCommandLine(&app, argc, argv, &error)) {
    case CommandLine::kHelpShown: return Next::kExit;
    case CommandLine::kError: Error(error); return Next::kUsageError;
    case CommandLine::kParsed: break;
  }
  if (keygen->parsed()) {
    return Keygen(s->keygen_base) ? Next::kExit : Next::kUsageError;
  }
  if (nkeygen->parsed()) {
    return NKeygen(s->nkeygen_path, s->nkeygen_public_only);
  }
  if (!LoadSettings(s, options, &error)) {
    Error(error);
    return Next::kUsageError;
  }
  error = MetricsListenProblem(s->metrics, /*host=*/false);
  if (!error.empty()) {
    Error(error);
    return Next::kUsageError;
  }
  return CheckTransport(app, seed, s);
}

// Raises the soft limit of open descriptors to the hard one: each peer's
// connection holds one, and libzmq's listener spins on accept while none
// is left.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

// The messages' books and the verdict, the text summary's last lines.
std::string BooksLines(const kvxhost::HostMsgFactory& factory, bool ok) {
  char line[256];
  std::snprintf(line, sizeof line,
                "messages: %lld created, %lld released, %lld alive, %lld "
                "released twice\nresult: %s",
                static_cast<long long>(factory.created()),
                static_cast<long long>(factory.released()),
                static_cast<long long>(factory.alive()),
                static_cast<long long>(factory.double_releases()),
                ok ? "OK" : "FAILED");
  return line;
}

std::string TextSummary(const std::string& bound,
                        const kvxhost::ZmqService& server,
                        const kvxhost::HostMsgFactory& factory, bool ok) {
  const kvxhost::ZmqServiceCounters c = server.counters();
  const kvxhost::ServiceStageCounters st = server.stage();
  const kvxhost::WireCounters& wire = server.wire();
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "commagent-service on %s: %lld requests (route entries: %lld made, "
      "%lld held at the end) (%lld sync, "
      "%lld async, %lld one-way), %lld answered, %lld dropped, %lld late, "
      "%lld garbage; %lld request frames refused; %lld answers for gone "
      "peers\nrefused: %lld over budget, %lld with the stage queue full; "
      "%lld hosts refused by key, %lld failed handshakes\n"
      "skipped past their deadline: %lld on arrival, %lld in the queue\n",
      kvxhost::Printable(bound).c_str(), static_cast<long long>(c.requests),
      static_cast<long long>(c.budget.made),
      static_cast<long long>(c.budget.peers),
      static_cast<long long>(st.sync_requests),
      static_cast<long long>(st.async_requests),
      static_cast<long long>(st.oneway_consumed),
      static_cast<long long>(c.answers), static_cast<long long>(st.dropped),
      static_cast<long long>(st.late),
      static_cast<long long>(c.garbage_total),
      static_cast<long long>(wire.rejected()),
      static_cast<long long>(c.socket.unroutable),
      static_cast<long long>(c.budget.refused_total),
      static_cast<long long>(st.queue_full),
      static_cast<long long>(c.zap_refused),
      static_cast<long long>(c.handshake_failures),
      static_cast<long long>(st.expired_on_arrival),
      static_cast<long long>(st.expired_in_queue));
  return line + BooksLines(factory, ok);
}

// The stage's books in the --json summary; the ZeroMQ service's lists the
// registrations the stage noted, the bus service counts them itself.
nlohmann::ordered_json StageJson(const kvxhost::ServiceStageCounters& st,
                                 bool registrations) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (registrations) j["registrations"] = st.registrations;
  j["sync_requests"] = st.sync_requests;
  j["async_requests"] = st.async_requests;
  j["oneway_consumed"] = st.oneway_consumed;
  j["answered"] = st.answered;
  j["dropped"] = st.dropped;
  j["late"] = st.late;
  j["discarded"] = st.discarded;
  j["queue_full"] = st.queue_full;
  j["expired_on_arrival"] = st.expired_on_arrival;
  j["expired_in_queue"] = st.expired_in_queue;
  return j;
}

// The messages' books and the verdict, the --json summary's last rows.
void AddBooks(const kvxhost::HostMsgFactory& factory, bool ok,
              nlohmann::ordered_json* j) {
  (*j)["messages_created"] = factory.created();
  (*j)["messages_released"] = factory.released();
  (*j)["messages_alive"] = factory.alive();
  (*j)["double_releases"] = factory.double_releases();
  (*j)["ok"] = ok;
}

std::string JsonSummary(const std::string& bound, bool curve,
                        rlim_t descriptor_limit,
                        const kvxhost::ZmqService& server,
                        const kvxhost::HostMsgFactory& factory,
                        const kvxhost::LineLoggerCounters& log, bool ok) {
  const kvxhost::ZmqServiceCounters c = server.counters();
  const kvxhost::ServiceStageCounters st = server.stage();
  const kvxhost::WireCounters& wire = server.wire();
  nlohmann::ordered_json j;
  j["endpoint"] = bound;
  j["curve"] = curve;
  j["frames"] = c.frames;
  j["multipart"] = c.multipart;
  j["requests"] = c.requests;
  j["registrations"] = c.registrations;
  j["no_message"] = c.no_message;
  j["rejected"] = wire.rejected();
  j["answers"] = c.answers;
  j["encode_failures"] = c.encode_failures;
  j["refused"] = c.refused;
  j["garbage_total"] = c.garbage_total;
  nlohmann::ordered_json garbage = nlohmann::ordered_json::object();
  for (size_t i = 0; i < c.garbage.size(); ++i) {
    garbage[kvxhost::GarbageKindName(static_cast<kvxhost::GarbageKind>(i))] =
        c.garbage[i];
  }
  j["garbage"] = garbage;
  // Peers: entries the route table made, and those it holds at the end.
  j["peers"] = c.budget.made;
  j["peers_now"] = c.budget.peers;
  nlohmann::ordered_json refused = nlohmann::ordered_json::object();
  for (size_t i = 1; i < c.budget.refused.size(); ++i) {
    refused[kvxhost::BudgetVerdictName(
        static_cast<kvxhost::BudgetVerdict>(i))] = c.budget.refused[i];
  }
  j["over_budget"] = c.budget.refused_total;
  j["over_budget_by_reason"] = refused;
  // Requests admitted past a total because their peer held less than its
  // fair share of it.
  j["admitted_past_total"] = c.budget.admitted_past_total;
  // Admitted into the reserve only peers holding nothing may use.
  j["admitted_from_reserve"] = c.budget.admitted_from_reserve;
  j["in_flight_peak"] = {{"messages", c.budget.peak_messages},
                         {"bytes", c.budget.peak_bytes}};
  j["handshake_failures"] = c.handshake_failures;
  j["accept_failures"] = c.accept_failures;
  j["zap"] = {{"admitted", c.zap_admitted}, {"refused", c.zap_refused}};
  j["descriptor_limit"] = static_cast<int64_t>(descriptor_limit);
  j["sent"] = c.socket.sent;
  j["would_block"] = c.socket.would_block;
  j["unroutable"] = c.socket.unroutable;
  j["queue_full"] = c.socket.queue_full;
  j["after_stop"] = c.socket.after_stop;
  j["waited"] = c.socket.waited;
  j["stage"] = StageJson(st, /*registrations=*/true);
  j["log"] = {{"written", log.written},
              {"dropped_full", log.dropped_full},
              {"dropped_rate", log.dropped_rate},
              {"write_errors", log.write_errors}};
  AddBooks(factory, ok, &j);
  // Text that is not UTF-8 (an endpoint given as bytes) is replaced, never
  // a reason to fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The NATS service's summary at exit as one JSON object.
std::string NatsJsonSummary(const std::string& subject,
                            const kvxhost::NatsService& service,
                            const kvxhost::HostMsgFactory& factory,
                            bool drained, bool ok) {
  const kvxhost::NatsServiceCounters c = service.counters();
  const kvxhost::ServiceStageCounters st = service.stage();
  nlohmann::ordered_json j;
  j["kind"] = "nats";
  j["subject"] = subject;
  j["frames"] = c.frames;
  j["requests"] = c.requests;
  j["registrations"] = c.registrations;
  j["rejected"] = service.wire().rejected();
  j["no_message"] = c.no_message;
  j["no_reply"] = c.no_reply;
  j["answers"] = c.answers;
  j["answers_refused"] = c.answers_refused;
  j["encode_failures"] = c.encode_failures;
  j["publish_failures"] = c.publish_failures;
  j["disconnects"] = c.disconnects;
  j["reconnects"] = c.reconnects;
  j["slow_consumer_dropped"] = c.slow_consumer_dropped;
  j["permission_errors"] = c.permission_errors;
  j["stage"] = StageJson(st, /*registrations=*/false);
  j["drained"] = drained;
  AddBooks(factory, ok, &j);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The NATS service's summary at exit as text.
std::string NatsTextSummary(const std::string& subject,
                            const kvxhost::NatsService& service,
                            const kvxhost::HostMsgFactory& factory, bool ok) {
  const kvxhost::NatsServiceCounters c = service.counters();
  const kvxhost::ServiceStageCounters st = service.stage();
  char line[768];
  std::snprintf(
      line, sizeof line,
      "commagent-service on %s: %lld requests (%lld sync, %lld async, "
      "%lld one-way), %lld answered (%lld more refused by the server), "
      "%lld dropped, %lld late, %lld "
      "discarded; %lld request frames refused, %lld calls without a "
      "reply subject, %lld publishes failed, %lld dropped as a slow "
      "consumer; %lld disconnects; skipped past their deadline: %lld on "
      "arrival, %lld in the queue\n",
      subject.c_str(), static_cast<long long>(c.requests),
      static_cast<long long>(st.sync_requests),
      static_cast<long long>(st.async_requests),
      static_cast<long long>(st.oneway_consumed),
      static_cast<long long>(c.answers),
      static_cast<long long>(c.answers_refused),
      static_cast<long long>(st.dropped),
      static_cast<long long>(st.late),
      static_cast<long long>(st.discarded),
      static_cast<long long>(service.wire().rejected()),
      static_cast<long long>(c.no_reply),
      static_cast<long long>(c.publish_failures),
      static_cast<long long>(c.slow_consumer_dropped),
      static_cast<long long>(c.disconnects),
      static_cast<long long>(st.expired_on_arrival),
      static_cast<long long>(st.expired_in_queue));
  return line + BooksLines(factory, ok);
}

// Opens the service on its own thread, the first connect retried as set,
// while this thread takes the stop signals: SIGINT or SIGTERM meanwhile
// ends the program at once with exit 0 (nothing was taken yet, so there is
// nothing to drain). The connect under way is left to end with the process.
bool OpenOrStop(kvxhost::NatsService* service, const ServiceSettings& settings,
                const sigset_t& stop_signals, kvxhost::LineLogger& out,
                kvxhost::LineLogger& err, std::string* error) {
  std::atomic<int> opened{-1};
  std::thread opener([&] { opened.store(service->Open(error) ? 1 : 0); });
  while (opened.load() < 0) {
    const timespec tick{0, 20 * 1000 * 1000};
    const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal != SIGINT && signal != SIGTERM) continue;  // SIGUSR1, SIGHUP
    err.Log("commagent-service: stopped on signal " + std::to_string(signal) +
            " while connecting to " + kvxhost::Printable(settings.nats.servers));
    opener.detach();
    err.Stop();
    out.Stop();
    std::_Exit(kExitOk);
  }
  opener.join();
  return opened.load() == 1;
}

// Starts the operator's endpoint when an address is given; false (the line
// written) when it cannot listen there.
bool StartMetrics(const ServiceSettings& settings,
                  kvxops::MetricsEndpoint* endpoint, kvxhost::LineLogger& err,
                  kvxhost::LineLogger& info) {
  if (settings.metrics.listen.empty()) return true;
  std::string bound, error;
  if (!endpoint->Start(settings.metrics.listen, &bound, &error)) {
    err.Log("commagent-service: error: " + error);
    return false;
  }
  info.Log("metrics: http://" + bound + "/metrics");
  return true;
}

// Serving: tells systemd (when it started the service) and the endpoint.
void NowServing(kvxops::ServiceMetrics* metrics,
                const kvxhost::ZmqService* zmq,
                const kvxhost::NatsService* nats, const std::string& what) {
  metrics->Serving(zmq, nats);
  sd_notifyf(0, "READY=1\nSTATUS=serving %s", what.c_str());
}

// Waits for SIGINT or SIGTERM and answers it; SIGUSR1 prints a status line
// meanwhile, SIGHUP is ignored (output goes to standard output and error:
// there is no log file to reopen). Then not ready any more.
int WaitForStop(const sigset_t& signals, kvxops::ServiceMetrics* metrics,
                kvxhost::LineLogger& info) {
  int signal = 0;
  while (sigwait(&signals, &signal) == 0 &&
         (signal == SIGUSR1 || signal == SIGHUP)) {
    if (signal == SIGUSR1) info.Log(metrics->StatusLine());
  }
  metrics->Draining();
  sd_notify(0, "STOPPING=1");
  return signal;
}

// The service on a NATS bus: joins, serves until a signal, drains, leaves.
int RunNats(const ServiceSettings& settings, const sigset_t& stop_signals,
            kvxhost::LineLogger& out, kvxhost::LineLogger& err,
            kvxhost::LineLogger& info) {
  kvxhost::NatsServiceOptions options;
  options.nats = settings.nats;
  options.stage = settings.server.stage;
  options.log = &info;
  options.report_every = settings.server.report_every;
  options.verbose = settings.server.verbose;
  const std::string subject = kvxhost::RequestSubject(settings.nats);
  if (settings.insecure && !kvxhost::NatsAuthenticated(settings.nats)) {
    err.Log("commagent-service: " +
            kvxhost::InsecureNatsWarning(settings.nats));
  }
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  const auto metrics = std::make_shared<kvxops::ServiceMetrics>(&factory);
  kvxops::MetricsEndpoint endpoint(metrics);
  if (!StartMetrics(settings, &endpoint, err, info)) return kExitTransport;
  bool ok = false;
  {
    kvxhost::NatsService service(&factory, options);
    std::string error;
    if (!OpenOrStop(&service, settings, stop_signals, out, err, &error)) {
      err.Log("commagent-service: error: " + kvxhost::ControlsEscaped(error));
      return kExitTransport;
    }
    info.Log("ready: serving " + subject + " in queue group " +
             settings.nats.service + " on " +
             kvxhost::Printable(settings.nats.servers));
    NowServing(metrics.get(), nullptr, &service, subject);
    const int signal = WaitForStop(stop_signals, metrics.get(), info);
    err.Log("commagent-service: draining on signal " + std::to_string(signal));
    const bool drained = service.Drain();
    service.Stop();
    ok = drained && factory.alive() == 0 && factory.double_releases() == 0;
    if (settings.json) {
      const std::string summary =
          NatsJsonSummary(subject, service, factory, drained, ok);
      err.Stop();
      out.Log(summary);
    } else {
      out.Log(NatsTextSummary(subject, service, factory, ok));
    }
    metrics->Ended();
  }
  return ok ? kExitOk : kExitFailed;
}

// SIGINT and SIGTERM (and SIGUSR1, SIGHUP) are taken by sigwait on this
// thread only: blocked before any thread starts, so every thread inherits
// the mask.
void BlockStopSignals(sigset_t* stop_signals) {
  sigemptyset(stop_signals);
  sigaddset(stop_signals, SIGINT);
  sigaddset(stop_signals, SIGTERM);
  sigaddset(stop_signals, SIGUSR1);
  sigaddset(stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, stop_signals, nullptr);
}

// The service on its ZeroMQ socket: listens, serves until a signal, stops.
int RunZmq(const ServiceSettings& settings, const sigset_t& stop_signals,
           rlim_t descriptor_limit, kvxhost::LineLogger& out,
           kvxhost::LineLogger& err, kvxhost::LineLogger& info) {
  const bool curve = settings.server.socket.curve.enabled();
  if (!curve && !kvxhost::IsPrivateEndpoint(settings.server.endpoint)) {
    err.Log("commagent-service: warning: --insecure: serving " +
            kvxhost::Printable(settings.server.endpoint) +
            " without CURVE; anyone who reaches it can send requests, read "
            "the answers and make the service hold what they send");
  }

  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  const auto metrics = std::make_shared<kvxops::ServiceMetrics>(&factory);
  kvxops::MetricsEndpoint endpoint(metrics);
  if (!StartMetrics(settings, &endpoint, err, info)) return kExitTransport;
  std::string bound;
  bool ok = false;
  {
    kvxhost::ZmqService server(&factory, settings.server);
    std::string error;
    if (!server.Open(&bound, &error)) {
      err.Log("commagent-service: error: " + kvxhost::ControlsEscaped(error));
      return kExitTransport;
    }
    info.Log("commagent-service: listening on " + kvxhost::Printable(bound) +
             (curve ? " (CURVE, " +
                          std::to_string(settings.server.admitted.size()) +
                          " host keys admitted)"
                    : std::string()));
    NowServing(metrics.get(), &server, nullptr, bound);
    const int signal = WaitForStop(stop_signals, metrics.get(), info);
    err.Log("commagent-service: stopping on signal " + std::to_string(signal));
    server.Stop();
    ok = factory.alive() == 0 && factory.double_releases() == 0;
    if (settings.json) {
      err.Stop();
      out.Log(JsonSummary(bound, curve, descriptor_limit, server, factory,
                          err.counters(), ok));
    } else {
      out.Log(TextSummary(bound, server, factory, ok));
    }
    metrics->Ended();
  }
  out.Stop();
  err.Stop();
  return ok ? kExitOk : kExitFailed;
}

int Main(int argc, char** argv) {
  // A descriptor 0-2 closed at start gets /dev/null, so no socket takes its
  // number and the lines meant for it.
  if (!kvxhost::OpenClosedStandardDescriptors()) return kExitFailed;
  // A closed output makes writes fail (and be counted), never kills.
  std::signal(SIGPIPE, SIG_IGN);

  // Until the mask below, SIGINT and SIGTERM end the program as they do
  // any other: reading the configuration and the keys starts no thread.
  ServiceSettings settings;
  switch (Parse(argc, argv, &settings)) {
    case Next::kRun: break;
    case Next::kExit: return kExitOk;
    case Next::kUsageError: return kExitUsage;
  }
  // From here signals wait for sigwait. One that comes while the socket
  // binds waits for the sigwait of the run.
  sigset_t stop_signals;
  BlockStopSignals(&stop_signals);
  const rlim_t descriptor_limit = RaiseDescriptorLimit();

  // Standard output carries the summary (and, without --json, every line);
  // standard error the rest.
  kvxhost::LineLogger out(STDOUT_FILENO);
  kvxhost::LineLogger err(STDERR_FILENO);
  kvxhost::LineLogger& info = settings.json ? err : out;
  settings.server.log = &info;
  if (settings.use_nats) {
    const int code = RunNats(settings, stop_signals, out, err, info);
    out.Stop();
    err.Stop();
    return code;
  }
  return RunZmq(settings, stop_signals, descriptor_limit, out, err, info);
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv) { return kvxtool::Main(argc, argv); }
