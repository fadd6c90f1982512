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
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "commagent/interfaces.h"
#include "commagent/plugin_info.h"
#include "objects/message.h"
#include "stage/service_stage.h"
#include "objects/services.h"
#include "programs/answer_ledger.h"
#include "transport/nats/nats_pipe.h"
#include "transport/zmq/transport_pipe.h"
#include "programs/host_config.h"
#include "programs/summary.h"
#include "programs/workload.h"

#ifndef KVX_DEFAULT_PLUGIN
#define KVX_DEFAULT_PLUGIN "libkvx_comm_agent.so"
#endif

namespace kvxtool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPlugin = 3;
constexpr int kExitTransport = 4;
constexpr int kExitShortfall = 5;

// The two dependency services that the agent stores and never calls. Each
// is a distinct object so that a mix-up would still point at something.
struct OpaqueService {
  const char* id;
};

// The plug-in's exports, resolved by name.
struct Exports {
  CommAgentInfoFn info = nullptr;
  CommAgentInstanceFn instance = nullptr;
  CommAgentInitFn init = nullptr;
  CommAgentDependSvrFn depend = nullptr;
};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  *out = reinterpret_cast<Fn>(symbol);
  return true;
}

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "commagent-host: error: %s\n", what.c_str());
  return code;
}

template <typename Face>
Face* FindFace(IKnown* from, const char* name) {
  void* out = nullptr;
  if (from->QueryInterface(name, &out) != 1) return nullptr;
  return static_cast<Face*>(out);
}

// The NATS pipe's books in the report: the rows both transports have, so
// that the verdict reads them alike, and the bus's own.
void FillNatsReport(const kvxhost::NatsPipe& bus, HostReport* report) {
  const kvxhost::NatsPipeCounters n = bus.counters();
  kvxhost::TransportCounters& tc = report->transport_counters;
  tc.registrations = n.registrations;
  tc.sync_requests = n.sync_requests;
  tc.async_requests = n.async_requests;
  tc.oneway_requests = n.oneway_requests;
  tc.other_requests = n.other_requests;
  tc.encode_failures = n.encode_failures;
  tc.refused = n.refused;
  tc.not_delivered = n.not_delivered;
  tc.fail_fast_answers = n.fail_fast_answers;
  tc.oneway_undelivered = n.oneway_undelivered;
  tc.socket.sent = n.published;
  tc.socket.received = n.received;
  tc.delivered = n.delivered;
  tc.disconnects = n.disconnects;
  tc.connects = 1 + n.reconnects;
  tc.bytes_sent = n.bytes_published;
  tc.endpoints = static_cast<int64_t>(kvxhost::SplitList(bus.servers()).size());
  report->transport = true;
  report->nats = true;
  report->nats_counters = n;
  report->endpoint = bus.servers();
  report->nats_inbox = bus.inbox();
  report->server_key = bus.registered_key();
  const kvxhost::WireCounters& wire = bus.wire();
  for (size_t i = 0; i < std::size(report->rejected_by_reason); ++i) {
    const auto status = static_cast<kvxhost::WireStatus>(i);
    if (kvxhost::IsRefusal(status)) {
      report->rejected_by_reason[i] = wire.count(status);
    }
  }
  report->frames_rejected = wire.rejected();
  report->answers_without_message = wire.count(kvxhost::WireStatus::kNoMessage);
}

int Run(HostSettings& settings) {
  // Diagnostics of the run go to standard output, unless the summary is JSON
  // there. With JSON, standard output carries nothing else: its descriptor
  // is kept for the summary, and descriptor 1 becomes standard error for
  // the run, so that whatever the plug-in or a library prints lands there.
  FILE* info = settings.json ? stderr : stdout;
  FILE* json_out = nullptr;
  if (settings.json) {
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    json_out = kept >= 0 ? fdopen(kept, "w") : nullptr;
    if (json_out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      return Fail(kExitFailed, "cannot set standard output aside for JSON");
    }
  }
  HostReport report;
  report.library = settings.plugin_path;

  void* library = dlopen(settings.plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return Fail(kExitPlugin, std::string("cannot load the plug-in: ") +
                                 dlerror());
  }
  Exports x;
  for (const auto& [name, ok] :
       {std::pair<const char*, bool>{"GetCommAgentInfo",
                                     Resolve(library, "GetCommAgentInfo",
                                             &x.info)},
        {"GetCommAgentInstance",
         Resolve(library, "GetCommAgentInstance", &x.instance)},
        {"CommAgentInit", Resolve(library, "CommAgentInit", &x.init)},
        {"GetCommAgentDependSvr",
         Resolve(library, "GetCommAgentDependSvr", &x.depend)}}) {
    if (!ok) {
      dlclose(library);
      return Fail(kExitPlugin, settings.plugin_path + " does not export " +
                                   name);
    }
  }

  PluginInfo descriptor{};
  if (x.info(0, &descriptor) != 1 || descriptor.getInstance == nullptr) {
    dlclose(library);
    return Fail(kExitPlugin, settings.plugin_path + " holds no plug-in 0");
  }
  report.plugin_id = descriptor.pluginId != nullptr ? descriptor.pluginId : "";
  report.version = descriptor.version;
  report.build_time =
      descriptor.buildTime != nullptr ? descriptor.buildTime : "";
  std::fprintf(info, "loaded %s: plug-in \"%s\" version %d built %s\n",
               settings.plugin_path.c_str(), report.plugin_id.c_str(),
               report.version, report.build_time.c_str());

  // The services this host offers, by the identifiers a plug-in may ask for.
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  kvxhost::HostLog log(/*echo_to_stderr=*/true);
  OpaqueService core{COMMAGENT_SVR_CORE};
  OpaqueService pack{COMMAGENT_SVR_PACK};
  const std::map<std::string, void*> services = {
      {COMMAGENT_SVR_CORE, &core},
      {COMMAGENT_SVR_MSGFACTORY, static_cast<ESBMsgFactory*>(&factory)},
      {COMMAGENT_SVR_LOG, static_cast<LogService*>(&log)},
      {COMMAGENT_SVR_PACK, &pack},
  };
  const CommAgentDependSvrFn depend =
      descriptor.getDependSvr != nullptr ? descriptor.getDependSvr : x.depend;
  for (const char* id = depend(nullptr); id != nullptr && *id != '\0';
       id += std::strlen(id) + 1) {
    if (services.count(id) == 0) {
      dlclose(library);
      return Fail(kExitPlugin,
                  std::string("the plug-in depends on an unknown service: ") +
                      id);
    }
    report.dependencies.push_back(id);
  }
  std::fprintf(info, "dependencies:");
  for (const std::string& id : report.dependencies) {
    std::fprintf(info, " %s", id.c_str());
  }
  std::fprintf(info, "\n");

  IMessageService* component = descriptor.getInstance();
  if (component == nullptr) {
    dlclose(library);
    return Fail(kExitPlugin, "the plug-in made no component");
  }
  IIoC* ioc = FindFace<IIoC>(component, COMMAGENT_IID_IOC);
  IManager* mgr = FindFace<IManager>(component, COMMAGENT_IID_MANAGER);
  ICommAgent* agent = FindFace<ICommAgent>(component, COMMAGENT_IID_COMMAGENT);
  if (ioc == nullptr || mgr == nullptr || agent == nullptr) {
    component->Release();
    dlclose(library);
    return Fail(kExitPlugin, "the component lacks one of its faces");
  }

  // Set-up, on this one thread, before the component joins a pipe.
  component->SetName(settings.instance_name.c_str());
  ioc->SetConfig("plugin", settings.plugin_node);
  ioc->SetConfig("pub", settings.pub_node);
  for (const std::string& id : report.dependencies) {
    ioc->SetDependSvr(id.c_str(), services.at(id));
  }
  const CommAgentInitFn init =
      descriptor.init != nullptr ? descriptor.init : x.init;
  init(component, nullptr);
  report.instance_name = component->GetName();

  kvxhost::ServiceStageOptions stage_options = settings.stage;
  stage_options.report = info;
  std::string transport_failure;  // a refusal the server sent mid-run
  {
    // The next pipe: the in-process stage, or the transport to a service
    // process. Either outlives the component's traffic and is stopped
    // before the component ends, so no answer reaches an ended component.
    std::unique_ptr<kvxhost::ServiceStage> stage;
    std::unique_ptr<kvxhost::TransportPipe> transport;
    std::unique_ptr<kvxhost::NatsPipe> bus;
    IMessageService* pipe = nullptr;
    if (settings.use_nats) {
      bus = std::make_unique<kvxhost::NatsPipe>(&factory, settings.nats, info);
      std::string why;
      if (!bus->Open(&why)) {
        bus.reset();
        component->Release();
        dlclose(library);
        return Fail(kExitTransport, why);
      }
      pipe = bus.get();
    } else if (settings.use_transport) {
      transport = std::make_unique<kvxhost::TransportPipe>(
          &factory, settings.transport, info);
      std::string why;
      bool ok = transport->Open(&why);
      if (ok && !transport->WaitConnected(
                    settings.transport.connect_timeout_ms)) {
        why = "no service answered at " + settings.transport.endpoint +
              " within " +
              std::to_string(settings.transport.connect_timeout_ms) +
              " ms (is commagent-service running there?)";
        const int64_t failed = transport->counters().handshake_failures;
        if (failed > 0) {
          why += "; " + std::to_string(failed) +
                 " handshakes failed: the service does not hold the secret "
                 "key of the service key given, or does not admit this "
                 "host's key";
        }
        ok = false;
      }
      if (!ok) {
        transport.reset();
        component->Release();
        dlclose(library);
        return Fail(kExitTransport, why);
      }
      pipe = transport.get();
    } else {
      stage = std::make_unique<kvxhost::ServiceStage>(&factory, stage_options);
      pipe = stage.get();
    }
    // The ledger sits between the component and the pipe and keeps the
    // books of answers; it lives as long as the pipe.
    AnswerLedger ledger(component, pipe);
    component->JoinPipe(&ledger);
    mgr->OnEvent(1, 0, 0, nullptr);
    std::string refused;
    if (bus && !bus->CheckRefusals(&refused)) {
      // A missing permission: the run could only time out.
      component->LeavePipe();
      bus->Stop();
      component->Release();
      dlclose(library);
      return Fail(kExitTransport, refused);
    }

    report.workload = RunWorkload(agent, &factory, settings.workload);

    // Late answers are still on their way: let them reach the agent, which
    // finds no caller and releases them.
    if (stage) {
      stage->Drain();
    } else if (bus) {
      const int quiet = settings.nats.drain_ms;
      bus->WaitQuiet(quiet, 10 * quiet + 1000);
    } else {
      const int quiet = settings.transport.drain_ms;
      transport->WaitQuiet(quiet, 10 * quiet + 1000);
    }

    kvxhost::HostRequest request;
    request.Set("function_id", 0);
    kvxhost::HostReply reply;
    report.function_list_answer = mgr->ProcessRequest(&request, &reply);
    for (const auto& row : reply.Rows()) {
      if (row.size() >= 2) report.functions.emplace_back(row[0], row[1]);
    }

    component->LeavePipe();
    report.ledger = ledger.counts();
    if (stage) {
      stage->Stop();
      report.stage = stage->counters();
      report.server_key = stage->registered_key();
    } else if (bus) {
      bus->Stop();
      FillNatsReport(*bus, &report);
      if (!bus->CheckRefusals(&refused)) {
        transport_failure = refused;
      }
    } else {
      transport->Stop();
      report.transport = true;
      report.endpoint = transport->endpoint();
      report.transport_counters = transport->counters();
      report.server_key = transport->registered_key();
      const kvxhost::WireCounters& wire = transport->wire();
      for (size_t i = 0; i < std::size(report.rejected_by_reason); ++i) {
        const auto status = static_cast<kvxhost::WireStatus>(i);
        if (kvxhost::IsRefusal(status)) {
          report.rejected_by_reason[i] = wire.count(status);
        }
      }
      report.frames_rejected = wire.rejected();
      report.answers_without_message =
          wire.count(kvxhost::WireStatus::kNoMessage);
    }
  }
  component->Release();
  dlclose(library);

  report.messages_created = factory.created();
  report.messages_released = factory.released();
  report.messages_alive = factory.alive();
  report.double_releases = factory.double_releases();
  report.min_answered_percent = settings.min_answered_percent;
  Judge(&report);
  if (!transport_failure.empty()) {
    report.problems.push_back(transport_failure);
  }
  if (settings.json) {
    PrintJson(report, json_out);
    std::fclose(json_out);
  } else {
    PrintTable(report, stdout);
  }
  std::fflush(stdout);
  if (!transport_failure.empty()) return Fail(kExitTransport, transport_failure);
  if (!report.problems.empty()) return kExitFailed;
  return report.below_threshold ? kExitShortfall : kExitOk;
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv) {
  // A closed output makes writes fail, never kills the host.
  std::signal(SIGPIPE, SIG_IGN);
  kvxtool::HostSettings settings;
  std::string error;
  switch (kvxtool::ParseSettings(argc, argv, KVX_DEFAULT_PLUGIN, &settings,
                                 &error)) {
    case kvxtool::ParseOutcome::kExitOk:
      return kvxtool::kExitOk;
    case kvxtool::ParseOutcome::kUsageError:
      return kvxtool::Fail(kvxtool::kExitUsage, error);
    case kvxtool::ParseOutcome::kRun:
      break;
  }
  return kvxtool::Run(settings);
}
