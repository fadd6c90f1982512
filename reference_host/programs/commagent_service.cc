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
#include "transport/kind_settings.h"
#include "transport/line_logger.h"
#include "transport/registry.h"

namespace kvxtool {
namespace {

struct ServiceSettings {
  std::string config_path;
  bool json = false;
  bool insecure = false;
  bool allow_shared_ipc = false;  // --allow-shared-ipc (ZeroMQ reads it)
  double garbage_percent = 0;     // --garbage-percent (ZeroMQ reads it)
  std::string keygen_base;  // set: make a key pair and exit
  // What every service shares: the stage, --report-every, --verbose.
  kvxhost::ServiceOptions common;
  // Every transport kind's settings, and the kind chosen (<transport
  // kind="..">, or a kind's own option such as --nats).
  kvxhost::TransportKinds transports{/*host=*/false};
  std::unique_ptr<kvxhost::XmlConfig> xml;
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
  if (!kvxhost::WriteCurveKeyPair(base, &written, &error)) {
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
  if (s->common.stage.drop_percent + s->common.stage.late_percent > 100) {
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
  app->add_flag("--verbose", s->common.verbose,
                "a line for each connection, refused key and registration "
                "(rate-limited)");
  app->add_flag("--insecure", s->insecure,
                "allow serving without CURVE on tcp (loopback or beyond) or a "
                "shared ipc place: every peer that reaches it is trusted, "
                "with the service's memory too; on NATS, allow the bus "
                "without authentication (warns at every start)");
  app->add_flag("--allow-shared-ipc", s->allow_shared_ipc,
                "allow an ipc socket in a directory others may write, or in "
                "the abstract namespace (ipc://@name)");
  app->add_option("--seed", *seed, "seed of the answers' jitter")
      ->check(CLI::Range(0, 2147483647));
  app->add_option("--garbage-percent", s->garbage_percent,
                  "share of answers replaced by malformed frames, percent")
      ->check(CLI::Range(0.0, 100.0));
  app->add_option("--report-every", s->common.report_every,
                  "print \"requests: N\" every N requests (0: never)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
}

// `nkeygen FILE`: writes the seed and prints its public key; with
// --public-only the key is the only thing on standard output, for $(...).
Next NKeygen(const std::string& path, bool public_only) {
  std::string error;
  const std::string pub = kvxhost::WriteNKeyUserSeed(path, &error);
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
  kvxhost::TransportKinds& kinds = s->transports;
  kinds.Select([&](const char* flag) { return app.count(flag) > 0; });
  if (!kinds.Known()) {
    Error("attribute \"kind\" of <transport> must be " +
          kvxhost::TransportKinds::KnownKinds() + ", not \"" +
          kvxhost::Printable(kinds.kind()) + "\"");
    return Next::kUsageError;
  }
  kvxhost::XmlConfigNode* root = s->xml ? s->xml->Root() : nullptr;
  const std::string mismatch = TransportKindProblem(
      app, root, s->config_path, kinds,
      TransportReason(app, root, s->config_path, kinds));
  if (!mismatch.empty()) {
    Error(mismatch);
    return Next::kUsageError;
  }
  kvxhost::KindRun run;
  run.insecure = s->insecure;
  run.allow_shared_ipc = s->allow_shared_ipc;
  run.garbage_percent = s->garbage_percent;
  run.client_name = "commagent-service";
  std::string error;
  if (!kinds.Check(run, &error)) {
    Error(error);
    return Next::kUsageError;
  }
  s->common.stage.seed = static_cast<uint64_t>(seed);
  // Registrations are reported by the transport, escaped, with --verbose.
  s->common.stage.report = nullptr;
  return Next::kRun;
}

Next Parse(int argc, char** argv, ServiceSettings* s) {
  std::vector<Setting> table =
      ServiceSettingsTable(&s->common.stage, &s->transports);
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
// connection holds one, and a listener that finds none left spins on
// accept.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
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

// The summary at exit as text: the transport's lines, then the messages'.
std::string TextSummary(const kvxhost::ServiceBooks& books,
                        const kvxhost::HostMsgFactory& factory, bool ok) {
  std::string text;
  for (const std::string& line : books.lines) text += line + "\n";
  return text + BooksLines(factory, ok);
}

// The stage's books in the --json summary, its registrations row when the
// transport leaves it to the stage.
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

// The summary at exit as one JSON object: the transport's text rows, the
// rows every transport has, its flags and counts (a grouped count in an
// object of its group), the stage, then the messages' books.
std::string JsonSummary(const kvxhost::ServiceBooks& b,
                        const kvxhost::HostMsgFactory& factory, bool ok) {
  nlohmann::ordered_json j;
  for (const kvxhost::BooksText& row : b.own_text) j[row.name] = row.value;
  j["frames"] = b.frames;
  j["requests"] = b.requests;
  j["registrations"] = b.registrations;
  j["no_message"] = b.no_message;
  j["rejected"] = b.wire.rejected();
  j["answers"] = b.answers;
  j["encode_failures"] = b.encode_failures;
  for (const kvxhost::BooksFlag& row : b.own_flags) j[row.name] = row.value;
  for (const kvxhost::ServiceRow& row : b.own) {
    if (row.group == nullptr) {
      j[row.name] = row.value;
    } else {
      j[row.group][row.name] = row.value;
    }
  }
  j["stage"] = StageJson(b.stage, b.stage_registrations);
  j["messages_created"] = factory.created();
  j["messages_released"] = factory.released();
  j["messages_alive"] = factory.alive();
  j["double_releases"] = factory.double_releases();
  j["ok"] = ok;
  // Text that is not UTF-8 (an endpoint given as bytes) is replaced, never
  // a reason to fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens the service on its own thread (a bus service retries its first
// connect as set), while this thread takes the stop signals: SIGINT or
// SIGTERM meanwhile ends the program at once with exit 0 (nothing was
// taken yet, so there is nothing to drain). The open under way is left to
// end with the process.
bool OpenOrStop(kvxhost::ServiceTransport* service,
                const sigset_t& stop_signals, kvxhost::LineLogger& out,
                kvxhost::LineLogger& err, std::string* error) {
  std::atomic<int> opened{-1};
  std::thread opener([&] { opened.store(service->Open(error) ? 1 : 0); });
  while (opened.load() < 0) {
    const timespec tick{0, 20 * 1000 * 1000};
    const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal != SIGINT && signal != SIGTERM) continue;  // SIGUSR1, SIGHUP
    err.Log("commagent-service: stopped on signal " + std::to_string(signal) +
            " while " + service->OpeningLine());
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
bool StartMetrics(const MetricsOptions& metrics,
                  kvxops::MetricsEndpoint* endpoint, kvxhost::LineLogger& err,
                  kvxhost::LineLogger& info) {
  if (metrics.listen.empty()) return true;
  std::string bound, error;
  if (!endpoint->Start(metrics.listen, &bound, &error)) {
    err.Log("commagent-service: error: " + error);
    return false;
  }
  info.Log("metrics: http://" + bound + "/metrics");
  return true;
}

// Serving: tells systemd (when it started the service) and the endpoint.
void NowServing(kvxops::ServiceMetrics* metrics,
                const kvxhost::ServiceTransport* service) {
  metrics->Serving(service);
  sd_notifyf(0, "READY=1\nSTATUS=serving %s",
             service->books().endpoint.c_str());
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

// The service options of the kind chosen, with the program's logger: the
// options every service shares come from the program's own.
const kvxhost::ServiceOptions& ChosenOptions(ServiceSettings* s,
                                             kvxhost::LineLogger* log) {
  s->common.log = log;
  return s->transports.ServiceOptionsWith(s->common);
}

// The service: opens, serves until a signal, drains (a transport that
// drains) and stops, then prints its summary.
int Run(const std::string& kind, bool json,
        const kvxhost::ServiceOptions& options, const MetricsOptions& listen,
        const sigset_t& stop_signals, kvxhost::LineLogger& out,
        kvxhost::LineLogger& err, kvxhost::LineLogger& info) {
  // Declared before the service, which releases what it holds into it.
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  const std::unique_ptr<kvxhost::ServiceTransport> service =
      kvxhost::MakeServiceTransport(kind, &factory, options);
  if (service == nullptr) {
    err.Log("commagent-service: error: no transport of kind \"" +
            kvxhost::Printable(kind) + "\"");
    return kExitTransport;
  }
  const std::string warning = service->Warning();
  if (!warning.empty()) err.Log("commagent-service: " + warning);
  const auto metrics = std::make_shared<kvxops::ServiceMetrics>(&factory);
  kvxops::MetricsEndpoint endpoint(metrics);
  if (!StartMetrics(listen, &endpoint, err, info)) return kExitTransport;
  std::string error;
  if (!OpenOrStop(service.get(), stop_signals, out, err, &error)) {
    err.Log("commagent-service: error: " + kvxhost::ControlsEscaped(error));
    return kExitTransport;
  }
  info.Log(service->ReadyLine());
  NowServing(metrics.get(), service.get());
  const int signal = WaitForStop(stop_signals, metrics.get(), info);
  err.Log(std::string("commagent-service: ") +
          (service->drains() ? "draining" : "stopping") + " on signal " +
          std::to_string(signal));
  const bool drained = service->Drain();
  service->Stop();
  const bool ok =
      drained && factory.alive() == 0 && factory.double_releases() == 0;
  if (json) {
    // Stopped first, so that its own books (a transport that prints them)
    // are final.
    err.Stop();
    out.Log(JsonSummary(service->books(), factory, ok));
  } else {
    out.Log(TextSummary(service->books(), factory, ok));
  }
  metrics->Ended();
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
  RaiseDescriptorLimit();

  // Standard output carries the summary (and, without --json, every line);
  // standard error the rest.
  kvxhost::LineLogger out(STDOUT_FILENO);
  kvxhost::LineLogger err(STDERR_FILENO);
  kvxhost::LineLogger& info = settings.json ? err : out;
  const int code = Run(settings.transports.kind(), settings.json,
                       ChosenOptions(&settings, &info), settings.metrics,
                       stop_signals, out, err, info);
  out.Stop();
  err.Stop();
  return code;
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv) { return kvxtool::Main(argc, argv); }
