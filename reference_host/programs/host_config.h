// The reference host's settings: a configuration file, with command-line
// options that override it.
//
// File layout (root element <host>):
//   <plugin library="..." name="..."> <args .../> </plugin>   required
//   <pub> <AppInfo SvrName=".." SvrID=".." AppName=".." AppID=".."/> </pub>
//                                                             required
//   <stage workers=".." delay_us=".." .../>                   optional
//   <workload threads=".." calls=".." .../>                   optional
//   <transport endpoint=".." .../>                            optional
// The "plugin" and "pub" elements are handed to the component as they are.
#ifndef KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_
#define KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_

#include <memory>
#include <string>
#include <vector>

#include "stage/service_stage.h"
#include "transport/nats/nats_options.h"
#include "transport/zmq/zmq_pipe.h"
#include "objects/xml_config.h"
#include "programs/settings_table.h"
#include "programs/workload.h"

namespace kvxtool {

struct HostSettings {
  std::string config_path;
  std::string plugin_path;    // the library to load
  std::string instance_name;  // given to the component with SetName
  bool json = false;
  kvxhost::ServiceStageOptions stage;
  WorkloadOptions workload;
  // The run fails (exit 5) when a smaller share of its calls is answered,
  // or of its one-way sends delivered, percent.
  double min_answered_percent = 90;
  // 1: answers that match no call sent do not fail the run (exit 5); they
  // are still counted.
  int allow_unmatched_answers = 0;
  // The next pipe is the transport to a service process instead of the
  // in-process stage.
  bool use_transport = false;
  kvxhost::ZmqPipeOptions transport;
  // <transport kind="nats"> (or --nats): the transport is the NATS bus;
  // connect_timeout_ms, drain_ms and fail_fast are copied from `transport`.
  std::string transport_kind = "zmq";
  bool use_nats = false;
  kvxhost::NatsOptions nats;
  MetricsOptions metrics;
  // --insecure: the bus without authentication (warned at every start).
  bool insecure = false;
  // --allow-shared-ipc: ZeroMQ without CURVE may connect to an ipc socket
  // in a place others may change (refused otherwise, as the service does).
  bool allow_shared_ipc = false;
  // The options of the transport chosen (transport_kind's); with
  // use_transport only.
  const kvxhost::TransportOptions& transport_options() const {
    if (use_nats) return nats;
    return transport;
  }

  // The parsed file and the two nodes handed to the component; they live as
  // long as the settings.
  std::unique_ptr<kvxhost::XmlConfig> xml;
  kvxhost::XmlConfigNode* plugin_node = nullptr;
  kvxhost::XmlConfigNode* pub_node = nullptr;
};

// The host's settings rows, stored into *settings and *seed.
std::vector<Setting> HostSettingsTable(HostSettings* settings, int* seed);

enum class ParseOutcome { kRun, kExitOk, kUsageError };

// Reads the command line and the configuration file it names into
// *settings. On kUsageError, *error holds one line naming the file (or the
// option) and what is wrong. On kExitOk the help text has been printed.
ParseOutcome ParseSettings(int argc, char** argv,
                           const std::string& default_plugin,
                           HostSettings* settings, std::string* error);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_
