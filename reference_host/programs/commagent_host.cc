// commagent-host: the reference host of the communication agent.
//
// Does with the plug-in what the host framework does, in the framework's
// order: load the library and resolve its four exports by name, read the
// descriptor and the dependency list, make a component, find its faces by
// name, set it up (name, "plugin" and "pub" nodes, one service per
// dependency, CommAgentInit), join it to a service stage (or to the
// transport to a service process), send it event 1,
// run caller threads through its caller face, leave the pipe, end the
// component and unload the library. Then it checks the message factory's
// books: every message made in the run must have been released exactly once.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "commagent/interfaces.h"
#include "commagent/plugin_info.h"
#include "objects/message.h"
#include "objects/plugin_library.h"
#include "objects/printable.h"
#include "objects/services.h"
#include "ops/host_metrics.h"
#include "ops/metrics_endpoint.h"
#include "ops/status_signals.h"
#include "programs/answer_ledger.h"
#include "programs/exit_codes.h"
#include "programs/host_config.h"
#include "programs/summary.h"
#include "programs/verdict.h"
#include "programs/workload.h"
#include "stage/service_stage.h"
#include "transport/line_logger.h"
#include "transport/registry.h"

#ifndef KVX_DEFAULT_PLUGIN
#define KVX_DEFAULT_PLUGIN "libkvx_comm_agent.so"
#endif
#ifndef KVX_INSTALLED_PLUGIN
#define KVX_INSTALLED_PLUGIN "../lib/libkvx_comm_agent.so.1"
#endif

namespace kvxtool {
namespace {

// The two dependency services that the agent stores and never calls. Each
// is a distinct object so that a mix-up would still point at something.
struct OpaqueService {
  const char* id;
};

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "commagent-host: error: %s\n",
               kvxhost::ControlsEscaped(what).c_str());
  return code;
}

template <typename Face>
Face* FindFace(IKnown* from, const char* name) {
  void* out = nullptr;
  if (from->QueryInterface(name, &out) != 1) return nullptr;
  return static_cast<Face*>(out);
}

// Ends a component with its Release when it goes out of scope (before the
// library that made it, which is declared first).
struct ReleaseComponent {
  void operator()(IMessageService* component) const { component->Release(); }
};
using ComponentHandle = std::unique_ptr<IMessageService, ReleaseComponent>;

// Where the run's lines and the summary go. Diagnostics of the run go to
// standard output, unless the summary is JSON there. With JSON, standard
// output carries nothing else: its descriptor is kept for the summary, and
// descriptor 1 becomes standard error for the run, so that whatever the
// plug-in or a library prints lands there.
struct Outputs {
  FILE* info = stdout;
  FILE* json = nullptr;
};

bool SetOutputs(bool json, Outputs* out) {
  if (!json) return true;
  out->info = stderr;
  std::fflush(stdout);
  const int kept = dup(STDOUT_FILENO);
  out->json = kept >= 0 ? fdopen(kept, "w") : nullptr;
  return out->json != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

// The services this host offers, by the identifiers a plug-in may ask for.
struct HostServices {
  kvxhost::HostMsgFactory factory{/*recycle=*/true};
  kvxhost::HostLog log{/*echo_to_stderr=*/true};
  OpaqueService core{COMMAGENT_SVR_CORE};
  OpaqueService pack{COMMAGENT_SVR_PACK};
  const std::map<std::string, void*> by_id = {
      {COMMAGENT_SVR_CORE, &core},
      {COMMAGENT_SVR_MSGFACTORY, static_cast<ESBMsgFactory*>(&factory)},
      {COMMAGENT_SVR_LOG, static_cast<LogService*>(&log)},
      {COMMAGENT_SVR_PACK, &pack},
  };
};

// Loads the library and reads descriptor 0 and the dependency list into
// *report. Answers 0 or the exit code, the line printed.
int LoadPlugin(const HostSettings& settings, const HostServices& services,
               kvxhost::PluginLibrary* library, PluginInfo* descriptor,
               HostReport* report, FILE* info) {
  std::string error;
  if (!library->Open(settings.plugin_path, &error)) {
    return Fail(kExitPlugin, error);
  }
  if (library->exports().info(0, descriptor) != 1 ||
      descriptor->getInstance == nullptr) {
    return Fail(kExitPlugin, settings.plugin_path + " holds no plug-in 0");
  }
  report->plugin_id = descriptor->pluginId != nullptr ? descriptor->pluginId
                                                      : "";
  report->version = descriptor->version;
  report->build_time =
      descriptor->buildTime != nullptr ? descriptor->buildTime : "";
  std::fprintf(info, "loaded %s: plug-in \"%s\" version %d built %s\n",
               settings.plugin_path.c_str(), report->plugin_id.c_str(),
               report->version, report->build_time.c_str());

  const CommAgentDependSvrFn depend = descriptor->getDependSvr != nullptr
                                          ? descriptor->getDependSvr
                                          : library->exports().depend;
  for (const char* id = depend(nullptr); id != nullptr && *id != '\0';
       id += std::strlen(id) + 1) {
    if (services.by_id.count(id) == 0) {
      return Fail(kExitPlugin,
                  std::string("the plug-in depends on an unknown service: ") +
                      id);
    }
    report->dependencies.push_back(id);
  }
  std::fprintf(info, "dependencies:");
  for (const std::string& id : report->dependencies) {
    std::fprintf(info, " %s", id.c_str());
  }
  std::fprintf(info, "\n");
  return kExitOk;
}

// The component's three faces, found by name.
struct Faces {
  IIoC* ioc = nullptr;
  IManager* mgr = nullptr;
  ICommAgent* agent = nullptr;
};

// The callers' books and what a scrape of them reads; both outlive the
// pipe.
struct Ops {
  WorkloadBooks* books;
  kvxops::HostMetrics* metrics;
};

// Set-up, on this one thread, before the component joins a pipe: name,
// nodes, one service per dependency, CommAgentInit.
void SetUp(IMessageService* component, const Faces& faces,
           const HostSettings& settings, const HostServices& services,
           CommAgentInitFn init, HostReport* report) {
  component->SetName(settings.instance_name.c_str());
  faces.ioc->SetConfig("plugin", settings.plugin_node);
  faces.ioc->SetConfig("pub", settings.pub_node);
  for (const std::string& id : report->dependencies) {
    faces.ioc->SetDependSvr(id.c_str(), services.by_id.at(id));
  }
  init(component, nullptr);
  report->instance_name = component->GetName();
}

// Opens the transport of the kind chosen and waits for a service; null with
// the line in *error when either fails.
std::unique_ptr<kvxhost::HostTransport> OpenTransport(
    const HostSettings& settings, kvxhost::HostMsgFactory* factory,
    FILE* info, const Ops& ops, std::string* error) {
  const kvxhost::TransportOptions& options = settings.transport_options();
  std::unique_ptr<kvxhost::HostTransport> transport =
      kvxhost::MakeHostTransport(settings.transport_kind(), factory, options,
                                 info);
  if (!transport) {
    *error = "no transport of kind \"" + settings.transport_kind() + "\"";
    return nullptr;
  }
  const std::string warning = transport->Warning();
  if (!warning.empty()) {
    std::fprintf(stderr, "commagent-host: %s\n", warning.c_str());
  }
  ops.metrics->Waiting("waiting for a service at " + transport->endpoint());
  if (!transport->Open(error)) return nullptr;
  if (transport->WaitConnected(options.connect_timeout_ms)) return transport;
  *error = transport->NotConnectedLine(options.connect_timeout_ms);
  return nullptr;
}

// The component's traffic through the ledger and its pipe: joined, event 1,
// the workload, the drain of late answers, the function list, and the pipe
// left. The ledger must outlive the pipe's Stop: until then the pipe may
// still hand it an answer.
// Over a transport without fail_fast, a name nobody serves ends the run
// before its calls: false with the line in *error (the component has left).
bool RunThrough(IMessageService* component, const Faces& faces,
                AnswerLedger* ledger, const Ops& ops,
                const HostSettings& settings,
                kvxhost::HostMsgFactory* factory,
                kvxhost::ServiceStage* stage,
                kvxhost::HostTransport* transport, HostReport* report,
                std::string* error = nullptr) {
  component->JoinPipe(ledger);
  faces.mgr->OnEvent(1, 0, 0, nullptr);
  if (transport != nullptr && settings.transport_options().fail_fast == 0 &&
      !transport->WaitServed(error)) {
    component->LeavePipe();
    report->ledger = ledger->counts();
    return false;
  }

  report->workload =
      RunWorkload(faces.agent, factory, settings.workload, ops.books);

  // Late answers are still on their way: let them reach the agent, which
  // finds no caller and releases them.
  if (stage != nullptr) {
    stage->Drain();
  } else {
    const int quiet = settings.transport_options().drain_ms;
    transport->WaitQuiet(quiet, 10 * quiet + 1000);
  }

  kvxhost::HostRequest request;
  request.Set("function_id", 0);
  kvxhost::HostReply reply;
  report->function_list_answer = faces.mgr->ProcessRequest(&request, &reply);
  for (const auto& row : reply.Rows()) {
    if (row.size() >= 2) report->functions.emplace_back(row[0], row[1]);
  }

  component->LeavePipe();
  report->ledger = ledger->counts();
  return true;
}

// The next pipe (the in-process stage, or the transport to a service
// process) for the component's traffic. Either outlives that traffic and is
// stopped before the component ends, so no answer reaches an ended
// component. Answers 0 or the exit code, the line printed.
int RunPipe(IMessageService* component, const Faces& faces, const Ops& ops,
            const HostSettings& settings, HostServices* services,
            HostReport* report, FILE* info) {
  if (!settings.use_transport) {
    kvxhost::ServiceStageOptions options = settings.stage;
    options.report = info;
    kvxhost::ServiceStage stage(&services->factory, options);
    // Between the component and the pipe, keeping the books of answers;
    // it lives until after the pipe's Stop below.
    AnswerLedger ledger(component, &stage);
    ops.metrics->PipeUp(&ledger, &stage, nullptr);
    RunThrough(component, faces, &ledger, ops, settings, &services->factory,
               &stage, nullptr, report);
    stage.Stop();
    report->stage = stage.counters();
    report->server_key = stage.registered_key();
    ops.metrics->PipeStopped(report);
    return kExitOk;
  }
  std::string error;
  std::unique_ptr<kvxhost::HostTransport> transport =
      OpenTransport(settings, &services->factory, info, ops, &error);
  if (!transport) return Fail(kExitTransport, error);
  AnswerLedger ledger(component, transport.get());
  ops.metrics->PipeUp(&ledger, nullptr, transport.get());
  const bool served =
      RunThrough(component, faces, &ledger, ops, settings, &services->factory,
                 nullptr, transport.get(), report, &error);
  transport->Stop();
  report->transport = true;
  report->books = transport->books();
  report->server_key = report->books.registered_key;
  ops.metrics->PipeStopped(report);
  if (!served) return Fail(kExitTransport, error);
  // A publish a server refused mid-run (a missing permission): the summary
  // says so, and the host ends with exit 4.
  if (!transport->CheckRefusals(&error)) {
    report->problems.push_back(error);
    report->transport_refusal = error;
  }
  return kExitOk;
}

// The factory's books, the verdict and the summary; answers the exit code.
int Finish(const HostSettings& settings, const HostServices& services,
           const Outputs& out, HostReport* report) {
  report->messages_created = services.factory.created();
  report->messages_released = services.factory.released();
  report->messages_alive = services.factory.alive();
  report->double_releases = services.factory.double_releases();
  report->min_answered_percent = settings.min_answered_percent;
  report->allow_unmatched_answers = settings.allow_unmatched_answers != 0;
  Judge(report);
  if (settings.json) {
    PrintJson(*report, out.json);
    std::fclose(out.json);
  } else {
    PrintTable(*report, stdout);
  }
  std::fflush(stdout);
  return ExitCodeOf(*report);
}

// The plug-in loaded without --plugin: the one installed beside this
// program (bin/../lib/...) when there is one, otherwise the build tree's.
std::string DefaultPlugin() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return KVX_DEFAULT_PLUGIN;
  std::string beside(self, static_cast<size_t>(n));
  beside.erase(beside.rfind('/') + 1);
  beside += KVX_INSTALLED_PLUGIN;
  return access(beside.c_str(), R_OK) == 0 ? beside : KVX_DEFAULT_PLUGIN;
}

int Run(const HostSettings& settings) {
  Outputs out;
  if (!SetOutputs(settings.json, &out)) {
    return Fail(kExitFailed, "cannot set standard output aside for JSON");
  }
  HostReport report;
  report.library = settings.plugin_path;
  // Declared in this order so that they end in the reverse one: the
  // component first, then the library, then the services it used.
  HostServices services;
  // The operator's endpoint, up before the plug-in is loaded so that
  // /readyz tells a run that is starting from one that is not there.
  WorkloadBooks books(settings.workload.threads);
  const auto metrics =
      std::make_shared<kvxops::HostMetrics>(&books, &services.factory);
  kvxops::MetricsEndpoint endpoint(metrics);
  if (!settings.metrics.listen.empty()) {
    std::string bound, error;
    if (!endpoint.Start(settings.metrics.listen, &bound, &error)) {
      return Fail(kExitTransport, error);
    }
    std::fprintf(out.info, "metrics: http://%s/metrics\n", bound.c_str());
    std::fflush(out.info);
  }
  const kvxops::StatusSignals status(
      [&metrics] { return metrics->StatusLine(); },
      [&out](const std::string& line) {
        std::fprintf(out.info, "%s\n", line.c_str());
        std::fflush(out.info);
      });
  const Ops ops{&books, metrics.get()};
  kvxhost::PluginLibrary library;
  PluginInfo descriptor{};
  if (const int code = LoadPlugin(settings, services, &library, &descriptor,
                                  &report, out.info)) {
    return code;
  }
  {
    const ComponentHandle component(descriptor.getInstance());
    if (!component) return Fail(kExitPlugin, "the plug-in made no component");
    Faces faces;
    faces.ioc = FindFace<IIoC>(component.get(), COMMAGENT_IID_IOC);
    faces.mgr = FindFace<IManager>(component.get(), COMMAGENT_IID_MANAGER);
    faces.agent =
        FindFace<ICommAgent>(component.get(), COMMAGENT_IID_COMMAGENT);
    if (faces.ioc == nullptr || faces.mgr == nullptr ||
        faces.agent == nullptr) {
      return Fail(kExitPlugin, "the component lacks one of its faces");
    }
    SetUp(component.get(), faces, settings, services,
          descriptor.init != nullptr ? descriptor.init
                                     : library.exports().init,
          &report);
    if (const int code = RunPipe(component.get(), faces, ops, settings,
                                 &services, &report, out.info)) {
      return code;
    }
  }
  library.Close();
  const int code = Finish(settings, services, out, &report);
  // A last scrape sees the final counts, the summary's.
  if (!settings.metrics.listen.empty() && settings.metrics.linger_ms > 0) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(settings.metrics.linger_ms));
  }
  if (!report.transport_refusal.empty()) {
    return Fail(kExitTransport, report.transport_refusal);
  }
  return code;
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv) {
  // A descriptor 0-2 closed at start gets /dev/null, so no socket takes its
  // number and the lines meant for it.
  if (!kvxhost::OpenClosedStandardDescriptors()) return kvxtool::kExitFailed;
  // A closed output makes writes fail, never kills the host.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 (a status line) and SIGHUP (ignored) go to the status thread
  // only: blocked before any thread starts.
  kvxops::StatusSignals::Block();
  kvxtool::HostSettings settings;
  std::string error;
  switch (kvxtool::ParseSettings(argc, argv, kvxtool::DefaultPlugin(),
                                 &settings, &error)) {
    case kvxtool::ParseOutcome::kExitOk:
      return kvxtool::kExitOk;
    case kvxtool::ParseOutcome::kUsageError:
      return kvxtool::Fail(kvxtool::kExitUsage, error);
    case kvxtool::ParseOutcome::kRun:
      break;
  }
  return kvxtool::Run(settings);
}
