#include "programs/host_config.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <vector>

#include "objects/printable.h"
#include "programs/config_schema.h"
#include "programs/exit_codes.h"
#include "programs/settings_table.h"
#include "transport/split_list.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/endpoint_check.h"

namespace kvxtool {

std::vector<Setting> HostSettingsTable(HostSettings* s, int* seed) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"plugin", "library", "--plugin",
       "plug-in library to load (default: the one built with this program)",
       K::kText, &s->plugin_path},
      {"plugin", "name", "--name",
       "instance name given to the component with SetName", K::kText,
       &s->instance_name},
      {"workload", "threads", "--threads", "caller threads", K::kInt,
       &s->workload.threads, 1, 1024},
      {"workload", "calls", "--calls",
       "requests per caller thread: calls and one-way sends together (an "
       "asynchronous batch counts each request)",
       K::kInt, &s->workload.calls, 1, 100000000},
      {"workload", "sync", "--sync", "weight of synchronous calls (weights are shares of calls)", K::kInt,
       &s->workload.sync_weight, 0, 1000000},
      {"workload", "async", "--async",
       "weight of asynchronous calls, sent in batches, then collected", K::kInt,
       &s->workload.async_weight, 0, 1000000},
      {"workload", "oneway", "--oneway", "weight of one-way sends", K::kInt,
       &s->workload.oneway_weight, 0, 1000000},
      {"workload", "async_batch", "--batch",
       "asynchronous requests sent before their answers are collected",
       K::kInt, &s->workload.async_batch, 1, 4096},
      {"workload", "timeout_ms", "--timeout-ms",
       "each call's timeout, milliseconds, counted from its send", K::kInt,
       &s->workload.timeout_ms, 0, 600000},
      {"workload", "backoff_ms", "--backoff-ms",
       "a caller told at once that its request could not be sent "
       "(transport fail_fast) waits this long before its next call, "
       "milliseconds",
       K::kInt, &s->workload.backoff_ms, 0, 600000},
      {"workload", "min_answered_percent", "--min-answered-percent",
       "the run fails (exit 5) when a smaller share of its calls is "
       "answered, or of its one-way sends delivered, percent",
       K::kPercent, &s->min_answered_percent},
      {"workload", "allow_unmatched_answers", "--allow-unmatched-answers",
       "1: answers that match no call sent (a service that answers one-way "
       "sends, or does not copy the packet id and call mode back) are "
       "counted but do not fail the run; 0: they fail it (exit 5)",
       K::kInt, &s->allow_unmatched_answers, 0, 1},
      {"workload", "progress_ms", "--progress-ms",
       "when standard error is not a terminal, a progress line every this "
       "many milliseconds (0: none)",
       K::kInt, &s->workload.progress_ms, 0, 3600000},
      {"workload", "seed", "--seed",
       "seed of the callers' mix and the stage's jitter", K::kInt, seed, 0,
       2147483647},
  };
  // The stage's rows after the plug-in's, as --help has always listed them.
  const std::vector<Setting> stage = StageSettings(&s->stage);
  rows.insert(rows.begin() + 2, stage.begin(), stage.end());
  const std::vector<Setting> transport =
      TransportSettings(&s->transport, /*host=*/true);
  rows.insert(rows.end(), transport.begin(), transport.end());
  const std::vector<Setting> nats =
      NatsSettings(&s->nats, &s->transport_kind, /*host=*/true);
  rows.insert(rows.end(), nats.begin(), nats.end());
  const std::vector<Setting> metrics =
      MetricsSettings(&s->metrics, /*host=*/true);
  rows.insert(rows.end(), metrics.begin(), metrics.end());
  return rows;
}

namespace {

const char* kFooter = R"(The configuration file is XML with the root element <host>:
  <plugin library=".." name="..">  the plug-in; handed to it as "plugin"
    <args/>                        looked up by the plug-in when initialised
  </plugin>
  <pub>                            handed to the plug-in as "pub"
    <AppInfo SvrName=".." SvrID=".." AppName=".." AppID=".."/>
  </pub>
  <stage   .. attributes named in the options above ../>
  <workload .. attributes named in the options above ../>
  <transport .. attributes named in the options above ../>
<plugin>, <pub>, <AppInfo> and its four attributes are required; every other
value has a default. An option given on the command line overrides the file.
With a <transport> element (or --endpoint) the next pipe is a connection to
commagent-service at the endpoint (default tcp://127.0.0.1:5555) instead of
the in-process stage; --in-process keeps the stage. With <transport
kind="nats" servers=".." service=".."> (or --nats URLS) the next pipe is a
client of a NATS bus instead, and requests go to the service by name.

)";

// The file's required parts: the root <host>, <plugin>, <pub> and its
// <AppInfo> with four attributes; then the strict check of every name.
bool LoadHostFile(HostSettings* settings, std::string* error) {
  const std::string& file = settings->config_path;
  settings->xml = std::make_unique<kvxhost::XmlConfig>();
  std::string why;
  if (!settings->xml->LoadFile(file, &why)) {
    *error = file + ": " + why;
    return false;
  }
  kvxhost::XmlConfigNode* root = settings->xml->Root();
  if (root == nullptr || std::string(root->node().name()) != "host") {
    *error = file + ": the root element must be <host>";
    return false;
  }
  settings->plugin_node = root->Child("plugin");
  settings->pub_node = root->Child("pub");
  if (settings->plugin_node == nullptr) {
    *error = file + ": missing required element <plugin>";
    return false;
  }
  if (settings->pub_node == nullptr) {
    *error = file + ": missing required element <pub>";
    return false;
  }
  kvxhost::XmlConfigNode* app_info = settings->pub_node->Child("AppInfo");
  if (app_info == nullptr) {
    *error = file + ": missing required element <AppInfo> in <pub>";
    return false;
  }
  for (const char* attr : {"SvrName", "SvrID", "AppName", "AppID"}) {
    if (!app_info->node().attribute(attr)) {
      *error = file + ": <AppInfo> lacks the required attribute \"" + attr +
               "\"";
      return false;
    }
  }
  // Every element and attribute must be one that either program reads.
  return SharedConfigSchema().Check(*settings->xml, file, error);
}

// The values that must agree with each other.
bool CheckTogether(const HostSettings& settings, std::string* error) {
  const std::string where = settings.config_path + " and options: ";
  const WorkloadOptions& w = settings.workload;
  if (w.sync_weight + w.async_weight + w.oneway_weight == 0) {
    *error = where + "the weights sync, async and oneway of <workload> are "
                     "all 0";
    return false;
  }
  const kvxhost::ServiceStageOptions& st = settings.stage;
  if (st.drop_percent + st.late_percent > 100) {
    *error = where + "drop_percent and late_percent of <stage> add up to "
                     "more than 100";
    return false;
  }
  if (st.late_percent > 0 && st.late_delay_ms <= w.timeout_ms) {
    *error = where + "late_delay_ms of <stage> (" +
             std::to_string(st.late_delay_ms) +
             ") must exceed timeout_ms of <workload> (" +
             std::to_string(w.timeout_ms) + ") for late answers to be late";
    return false;
  }
  return true;
}

// CURVE's two files: both or neither, each of its kind. Read here, before
// anything is opened, so that a wrong file is a usage error (exit 2).
bool CheckKeys(const kvxhost::ZmqPipeOptions& t, std::string* error) {
  const bool secret = !t.secret_key_file.empty();
  if (secret != !t.service_key_file.empty()) {
    *error = std::string(secret ? "--secret-key is given without "
                                  "--service-key"
                                : "--service-key is given without "
                                  "--secret-key") +
             " (or secret_key and service_key of <transport>): CURVE needs "
             "both, this host's secret certificate BASE.key_secret and the "
             "service's public certificate BASE.key";
    return false;
  }
  if (!secret) return true;
  kvxhost::CurveCertificate certificate;
  std::string why;
  if (!kvxhost::ReadCertificateFile(t.secret_key_file, true, &certificate,
                                    &why)) {
    *error = "--secret-key must be this host's secret certificate "
             "(BASE.key_secret of `commagent-service keygen BASE`): " + why;
    return false;
  }
  if (!kvxhost::ReadCertificateFile(t.service_key_file, false, &certificate,
                                    &why)) {
    *error = "--service-key must be the service's public certificate "
             "(BASE.key): " + why;
    return false;
  }
  return true;
}

// Without CURVE nothing proves who answers at an endpoint: an ipc socket is
// then only as trustworthy as its directory, checked as the service checks
// the place it listens at (transport/zmq/endpoint_check.h).
bool CheckIpcPlaces(const HostSettings& settings, std::string* error) {
  if (!settings.transport.secret_key_file.empty() ||
      settings.allow_shared_ipc) {
    return true;
  }
  for (const std::string& endpoint :
       kvxhost::SplitList(settings.transport.endpoint)) {
    const std::string problem = kvxhost::SharedIpcProblem(endpoint);
    if (!problem.empty()) {
      *error = kvxhost::Printable(problem, 4096) +
               " (without CURVE the host cannot tell the service from "
               "whoever bound the socket)";
      return false;
    }
  }
  return true;
}

// The host's own flags; the settings table adds the rest.
void AddHostFlags(CLI::App* app, HostSettings* settings, bool* no_progress,
                  bool* in_process) {
  app->add_flag("--allow-shared-ipc", settings->allow_shared_ipc,
                "ZeroMQ without CURVE: allow an ipc socket in a directory "
                "others may write, or in the abstract namespace (whoever may "
                "replace the socket answers every call)");
  app->add_flag("--insecure", settings->insecure,
                "NATS: allow the bus without authentication (no --creds, "
                "--nkey-seed or TLS client certificate): every client of the "
                "server can read and answer the calls (warns at every start)");
  app->add_option("-c,--config", settings->config_path,
                  "configuration file (XML, see below); required")
      ->type_name("FILE");
  app->add_flag("--json", settings->json,
                "print the summary as one JSON object on standard output "
                "(other output goes to standard error)");
  app->add_flag("--no-progress", *no_progress,
                "no progress line, even when standard error is a terminal");
  app->add_flag("--in-process", *in_process,
                "use the in-process service stage even when the file has a "
                "<transport> element");
}

// Whether a transport replaces the stage, and which one. The transport
// replaces the stage when the file has a <transport> element or --endpoint
// is given, unless --in-process says otherwise; <transport kind="nats"> (or
// --nats) picks the NATS bus instead of ZeroMQ.
bool ChooseTransport(const CLI::App& app, kvxhost::XmlConfigNode* root,
                     bool in_process, HostSettings* settings,
                     std::string* error) {
  const bool nats_given = app.count("--nats") > 0;
  settings->use_transport =
      !in_process && (root->Child("transport") != nullptr ||
                      app.count("--endpoint") > 0 || nats_given);
  const std::string& file = settings->config_path;
  if (nats_given) settings->transport_kind = "nats";
  if (settings->transport_kind != "zmq" && settings->transport_kind != "nats") {
    *error = file + ": attribute \"kind\" of <transport> must be \"zmq\" or "
                    "\"nats\", not \"" + settings->transport_kind + "\"";
    return false;
  }
  settings->use_nats =
      settings->use_transport && settings->transport_kind == "nats";
  const bool nats = settings->transport_kind == "nats";
  const std::string reason = TransportReason(app, root, file, nats);
  std::string mismatch = TransportKindProblem(app, root, file, nats, reason);
  if (mismatch.empty() && settings->allow_shared_ipc && settings->use_nats) {
    mismatch = "--allow-shared-ipc is read by ZeroMQ only, and this run uses "
               "NATS (" + reason + ")";
  }
  if (mismatch.empty() && settings->insecure && !settings->use_nats) {
    mismatch = "--insecure is read on the NATS bus only, and this run uses " +
               std::string(settings->use_transport ? "ZeroMQ" : "the in-process stage") +
               " (" + reason + ")";
  }
  if (!mismatch.empty()) {
    *error = mismatch;
    return false;
  }
  return true;
}

// The NATS options take the transport's shared timings, then are checked.
bool CheckHostNats(HostSettings* settings, std::string* error) {
  kvxhost::NatsOptions& n = settings->nats;
  n.connect_timeout_ms = settings->transport.connect_timeout_ms;
  n.drain_ms = settings->transport.drain_ms;
  n.fail_fast = settings->transport.fail_fast;
  n.send_timeout_ms = settings->transport.socket.send_timeout_ms;
  n.client_name = "commagent-host " + settings->instance_name;
  const std::string problem = kvxhost::CheckNatsOptions(n, /*host=*/true);
  if (!problem.empty()) {
    *error = settings->config_path +
             " and options: <transport kind=\"nats\">: attribute " + problem;
    return false;
  }
  if (!settings->insecure && !kvxhost::NatsAuthenticated(n)) {
    *error = kvxhost::InsecureNatsRefusal(n);
    return false;
  }
  return true;
}

}  // namespace

ParseOutcome ParseSettings(int argc, char** argv,
                           const std::string& default_plugin,
                           HostSettings* settings, std::string* error) {
  int seed = 1;
  std::vector<Setting> table = HostSettingsTable(settings, &seed);

  CLI::App app{
      "Reference host of the communication agent: loads the plug-in, sets it "
      "up, joins it to a service stage, runs caller threads through it and "
      "prints what happened to every call and every message.",
      "commagent-host"};
  bool no_progress = false;
  bool in_process = false;
  AddHostFlags(&app, settings, &no_progress, &in_process);
  const SettingOptions options(&app, table);
  app.footer(kFooter + ExitStatusHelp(Program::kHost));

  switch (ParseCommandLine(&app, argc, argv, error)) {
    case CommandLine::kHelpShown: return ParseOutcome::kExitOk;
    case CommandLine::kError: return ParseOutcome::kUsageError;
    case CommandLine::kParsed: break;
  }
  if (settings->config_path.empty()) {
    *error = "no configuration file given: use --config FILE (see --help)";
    return ParseOutcome::kUsageError;
  }
  if (!LoadHostFile(settings, error)) return ParseOutcome::kUsageError;

  kvxhost::XmlConfigNode* root = settings->xml->Root();
  settings->plugin_path = default_plugin;
  settings->instance_name = "commagent-1";
  if (!options.Apply(root, settings->config_path, error)) {
    return ParseOutcome::kUsageError;
  }
  if (settings->plugin_path.empty()) settings->plugin_path = default_plugin;
  if (!ChooseTransport(app, root, in_process, settings, error)) {
    return ParseOutcome::kUsageError;
  }
  if (settings->use_nats && !CheckHostNats(settings, error)) {
    return ParseOutcome::kUsageError;
  }
  settings->stage.seed = static_cast<uint64_t>(seed);
  settings->workload.seed = static_cast<uint64_t>(seed);
  settings->workload.progress = !no_progress;
  settings->workload.progress_out = settings->json ? stderr : stdout;
  if (!CheckTogether(*settings, error)) return ParseOutcome::kUsageError;
  *error = MetricsListenProblem(settings->metrics, /*host=*/true);
  if (!error->empty()) return ParseOutcome::kUsageError;
  if (settings->use_transport && !settings->use_nats &&
      (!CheckKeys(settings->transport, error) ||
       !CheckIpcPlaces(*settings, error))) {
    return ParseOutcome::kUsageError;
  }
  return ParseOutcome::kRun;
}

}  // namespace kvxtool
