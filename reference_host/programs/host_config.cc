#include "programs/host_config.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <vector>

#include "programs/config_schema.h"
#include "programs/exit_codes.h"
#include "programs/settings_table.h"
#include "transport/registry.h"

namespace kvxtool {

namespace {

// Printed by --help after the option list, so its line breaks and column alignment reach the user
// as typed. It leaves attribute names to the options above because SettingOptions appends the
// section and attribute to each option's help. The blank line at the end separates it from the
// exit status text that ParseSettings appends.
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
  // Kept in *settings, not in a local, because plugin_node and pub_node point into this document
  // and are used after the function returns.
  settings->xml = std::make_unique<kvxhost::XmlConfig>();
  std::string why;
  if (!settings->xml->LoadFile(file, &why)) {
    *error = file + ": " + why;
    return false;
  }
  kvxhost::XmlConfigNode* root = settings->xml->Root();
  // The null test must come first, since the name is read through root. The std::string makes this
  // a comparison of text; two char pointers would compare addresses.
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
  // Only presence is tested, so an attribute with an empty value, such as SvrID="", passes.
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
  // Runs after both sources have been applied, so a conflict between a file value and a
  // command-line value is found too; the message therefore names both places.
  const std::string where = settings.config_path + " and options: ";
  const WorkloadOptions& w = settings.workload;
  // The weights are shares, and with a total of 0 there is nothing to divide the calls by. Each
  // weight is limited to 0..1000000 by its row, so the sum is at most 3000000 and fits an int, and
  // it is 0 only when all three are 0.
  if (w.sync_weight + w.async_weight + w.oneway_weight == 0) {
    *error = where + "the weights sync, async and oneway of <workload> are "
                     "all 0";
    return false;
  }
  const kvxhost::ServiceStageOptions& st = settings.stage;
  // Both shares are taken from the same requests. Drop 60 with late 40 gives exactly 100 and
  // passes; drop 60 with late 41 is refused, though each value is valid by itself.
  if (st.drop_percent + st.late_percent > 100) {
    *error = where + "drop_percent and late_percent of <stage> add up to "
                     "more than 100";
    return false;
  }
  // Equality is refused as well: with a timeout of 1000 ms a late delay of 1000 fails and 1001
  // passes. With late_percent at 0 the delay is unused, so its value does not matter.
  if (st.late_percent > 0 && st.late_delay_ms <= w.timeout_ms) {
    *error = where + "late_delay_ms of <stage> (" +
             std::to_string(st.late_delay_ms) +
             ") must exceed timeout_ms of <workload> (" +
             std::to_string(w.timeout_ms) + ") for late answers to be late";
    return false;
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

// The kinds that read `flag` (a kvxhost::KindFlag), as a line names them:
// "by ZeroMQ", "on the NATS bus".
std::string ReadersOf(unsigned flag) {
  std::string readers;
  for (const kvxhost::KindInfo& info : kvxhost::TransportKindList()) {
    if ((info.host_flags & flag) == 0) continue;
    readers += std::string(readers.empty() ? "" : " or ") + info.read_where;
  }
  return readers;
}

// Whether a transport replaces the stage, and which one. The transport
// replaces the stage when the file has a <transport> element, --endpoint
// or a kind's own option (--nats) is given, unless --in-process says
// otherwise; <transport kind=".."> or that option picks the kind.
bool ChooseTransport(const CLI::App& app, kvxhost::XmlConfigNode* root,
                     bool in_process, HostSettings* settings,
                     std::string* error) {
  kvxhost::TransportKinds& kinds = settings->transports;
  bool selected = false;
  kinds.Select([&](const char* flag) {
    selected = app.count(flag) > 0;
    return selected;
  });
  settings->use_transport =
      !in_process && (root->Child("transport") != nullptr ||
                      app.count("--endpoint") > 0 || selected);
  const std::string& file = settings->config_path;
  if (!kinds.Known()) {
    *error = file + ": attribute \"kind\" of <transport> must be " +
             kvxhost::TransportKinds::KnownKinds() + ", not \"" +
             kinds.kind() + "\"";
    return false;
  }
  const kvxhost::KindInfo& chosen = kinds.info();
  const std::string reason = TransportReason(app, root, file, kinds);
  std::string mismatch = TransportKindProblem(app, root, file, kinds, reason);
  if (mismatch.empty() && settings->allow_shared_ipc &&
      settings->use_transport &&
      (chosen.host_flags & kvxhost::kReadsAllowSharedIpc) == 0) {
    mismatch = "--allow-shared-ipc is read " +
               ReadersOf(kvxhost::kReadsAllowSharedIpc) +
               " only, and this run uses " + chosen.name + " (" + reason +
               ")";
  }
  if (mismatch.empty() && settings->insecure &&
      !(settings->use_transport &&
        (chosen.host_flags & kvxhost::kReadsInsecure) != 0)) {
    mismatch = "--insecure is read " + ReadersOf(kvxhost::kReadsInsecure) +
               " only, and this run uses " +
               std::string(settings->use_transport ? chosen.name
                                                   : "the in-process stage") +
               " (" + reason + ")";
  }
  if (!mismatch.empty()) {
    *error = mismatch;
    return false;
  }
  return true;
}

// The chosen kind's own checks (it takes the shared timings first).
bool CheckHostTransport(HostSettings* settings, std::string* error) {
  kvxhost::KindRun run;
  run.insecure = settings->insecure;
  run.allow_shared_ipc = settings->allow_shared_ipc;
  run.client_name = "commagent-host " + settings->instance_name;
  run.where = settings->config_path + " and options: ";
  return settings->transports.Check(run, error);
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
  if (settings->use_transport && !CheckHostTransport(settings, error)) {
    return ParseOutcome::kUsageError;
  }
  settings->stage.seed = static_cast<uint64_t>(seed);
  settings->workload.seed = static_cast<uint64_t>(seed);
  settings->workload.progress = !no_progress;
  settings->workload.progress_out = settings->json ? stderr : stdout;
  if (!CheckTogether(*settings, error)) return ParseOutcome::kUsageError;
  *error = MetricsListenProblem(settings->metrics, /*host=*/true);
  if (!error->empty()) return ParseOutcome::kUsageError;
  return ParseOutcome::kRun;
}

}  // namespace kvxtool
