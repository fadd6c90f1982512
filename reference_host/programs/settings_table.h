// Settings read from the XML configuration file, each with a command-line
// option that overrides it: one table per program, shared rows for the
// parts both programs read (the service stage and the transport).
#ifndef KVX_REFHOST_PROGRAMS_SETTINGS_TABLE_H_
#define KVX_REFHOST_PROGRAMS_SETTINGS_TABLE_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "objects/xml_config.h"
#include "stage/service_stage.h"
#include "transport/kind_settings.h"

namespace kvxtool {

// One setting (transport/kind_settings.h): the transports' rows and the
// programs' are one kind of row.
using Setting = kvxhost::Setting;

// The <stage> rows: how the service stage answers.
std::vector<Setting> StageSettings(kvxhost::ServiceStageOptions* stage);

// The operator's endpoint (<metrics>): where it listens (empty: none), and
// how long the host keeps it after its run.
struct MetricsOptions {
  std::string listen;
  int linger_ms = 0;
};
// The <metrics> rows. Each program has its own address attribute (the
// host's and the service's share one file and may run on one machine):
// host_listen and linger_ms for the host, service_listen for the service.
std::vector<Setting> MetricsSettings(MetricsOptions* metrics, bool host);
// Empty when metrics->listen is empty or HOST:PORT; otherwise the line
// naming the option and what is wrong.
std::string MetricsListenProblem(const MetricsOptions& metrics, bool host);

// Why a run uses the transport it uses, for the lines that refuse a setting
// of another one: "--nats was given", "kind=\"nats\" of <transport> in
// FILE", ... `kinds` holds the kind chosen.
std::string TransportReason(const CLI::App& app, kvxhost::XmlConfigNode* root,
                            const std::string& file,
                            const kvxhost::TransportKinds& kinds);

// Empty when the <transport> element under `root` (if any) and the options
// given on `app`'s command line set only what the chosen kind reads (its
// rows, and those every kind reads); otherwise the line naming the first
// that does not, the transport the run uses and `reason`
// (TransportReason).
std::string TransportKindProblem(const CLI::App& app,
                                 kvxhost::XmlConfigNode* root,
                                 const std::string& file,
                                 const kvxhost::TransportKinds& kinds,
                                 const std::string& reason);

// The forms an endpoint option takes, as its error lines name them.
inline constexpr const char* kConnectEndpointForm =
    "tcp://HOST:PORT or ipc://PATH (several separated by commas)";
inline constexpr const char* kListenEndpointForm =
    "tcp://ADDRESS:PORT (PORT may be *) or ipc://PATH";

// True when `endpoint` has the syntax of kConnectEndpoints (listen false)
// or kListenEndpoint (listen true), before any socket sees it; otherwise
// false with what is wrong in *why ("it has no tcp:// or ipc:// scheme").
bool EndpointSyntaxOk(const std::string& endpoint, bool listen,
                      std::string* why);

// What a program does after ParseCommandLine.
enum class CommandLine { kParsed, kHelpShown, kError };

// Parses argv into `app`: kHelpShown after printing --help on standard
// output, kError with the line to print in *error (naming the option, and
// ending "(see --help)").
CommandLine ParseCommandLine(CLI::App* app, int argc, char** argv,
                             std::string* error);

// Declares one option per row on `app`; `given` receives their texts.
class SettingOptions {
 public:
  SettingOptions(CLI::App* app, const std::vector<Setting>& table);
  SettingOptions(const SettingOptions&) = delete;  // CLI11 holds &given_[i]
  SettingOptions& operator=(const SettingOptions&) = delete;
  // Stores each row's value: the option when it was given, otherwise the
  // file's attribute when `root` has it (an attribute an option replaces
  // is not read, so a value only the other program takes does no harm). On failure answers false with one line
  // in *error naming the file (or the option) and what is wrong.
  bool Apply(kvxhost::XmlConfigNode* root, const std::string& file,
             std::string* error) const;

 private:
  const std::vector<Setting> table_;
  std::vector<std::string> given_;
  std::vector<CLI::Option*> options_;
};

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_SETTINGS_TABLE_H_
