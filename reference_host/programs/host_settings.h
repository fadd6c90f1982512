// The reference host's settings: what a run is configured with, and the
// table of their rows (file attributes and command-line options), which the
// parser (host_config.h) and the strict check of the file
// (config_schema.h) both read.
#ifndef KVX_REFHOST_PROGRAMS_HOST_SETTINGS_H_
#define KVX_REFHOST_PROGRAMS_HOST_SETTINGS_H_

#include <memory>
#include <string>
#include <vector>

#include "objects/xml_config.h"
#include "programs/settings_table.h"
#include "programs/workload.h"
#include "stage/service_stage.h"
#include "transport/kind_settings.h"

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
  // Every transport kind's settings, and the kind chosen (<transport
  // kind="..">, or a kind's own option such as --nats).
  kvxhost::TransportKinds transports{/*host=*/true};
  MetricsOptions metrics;
  // --insecure: the bus without authentication (warned at every start).
  bool insecure = false;
  // --allow-shared-ipc: ZeroMQ without CURVE may connect to an ipc socket
  // in a place others may change (refused otherwise, as the service does).
  bool allow_shared_ipc = false;
  const std::string& transport_kind() const { return transports.kind(); }
  // The options of the transport chosen; with use_transport only, after
  // ParseSettings answered kRun.
  const kvxhost::TransportOptions& transport_options() const {
    return transports.host_options();
  }

  // The parsed file and the two nodes handed to the component; they live as
  // long as the settings.
  std::unique_ptr<kvxhost::XmlConfig> xml;
  kvxhost::XmlConfigNode* plugin_node = nullptr;
  kvxhost::XmlConfigNode* pub_node = nullptr;
};

// The host's settings rows, stored into *settings and *seed.
std::vector<Setting> HostSettingsTable(HostSettings* settings, int* seed);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_HOST_SETTINGS_H_
