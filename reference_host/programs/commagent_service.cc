// commagent-service: the service process behind the reference host's
// transport. Listens on a ROUTER socket, answers every request the way the
// in-process service stage does, and runs until SIGINT or SIGTERM. Then it
// stops, checks its own message books and prints what it did.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "objects/message.h"
#include "transport/service_server.h"
#include "objects/xml_config.h"
#include "programs/config_schema.h"
#include "programs/settings_table.h"

namespace kvxtool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 4;

struct ServiceSettings {
  std::string config_path;
  bool json = false;
  kvxhost::TransportOptions transport;  // endpoint and socket options
  kvxhost::ServiceServerOptions server;
  std::unique_ptr<kvxhost::XmlConfig> xml;
};

const char* kFooter = R"(The configuration file, when given, is the one the host reads: the
attributes of its <stage> and <transport> elements are used (the host's
elements are accepted and left alone; an unknown element or attribute, or
one given twice, is refused), and an option given on the command line
overrides them. The service listens at the transport's endpoint (default
tcp://127.0.0.1:5555; tcp://*:PORT listens on every interface).

Runs until SIGINT or SIGTERM. Exit status: 0 when every message the service
made was released exactly once; 1 when not; 2 for a bad command line or
configuration file; 4 when it cannot listen at the endpoint.)";

// Answers 0 to run, 1 after --help, 2 on a usage error (printed).
int Parse(int argc, char** argv, ServiceSettings* s) {
  const std::vector<Setting> table =
      ServiceSettingsTable(&s->server.stage, &s->transport);

  CLI::App app{
      "Service process for the reference host's transport: answers the "
      "requests of connected hosts after a delay with jitter, drops a share, "
      "answers a share late, and consumes one-way requests.",
      "commagent-service"};
  app.add_option("-c,--config", s->config_path,
                 "configuration file (XML, see below); optional")
      ->type_name("FILE");
  app.add_flag("--json", s->json,
               "print the summary at exit as one JSON object");
  int seed = 1;
  app.add_option("--seed", seed, "seed of the answers' jitter")
      ->check(CLI::Range(0, 2147483647));
  app.add_option("--garbage-percent", s->server.garbage_percent,
                 "share of answers replaced by malformed frames, percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--report-every", s->server.report_every,
                 "print \"requests: N\" every N requests (0: never)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  const SettingOptions options(&app, table);
  app.footer(kFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 1;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "commagent-service: error: %s (see --help)\n",
                 e.what());
    return 2;
  }

  kvxhost::XmlConfigNode* root = nullptr;
  std::string error;
  if (!s->config_path.empty()) {
    s->xml = std::make_unique<kvxhost::XmlConfig>();
    if (!s->xml->LoadFile(s->config_path, &error)) {
      std::fprintf(stderr, "commagent-service: error: %s: %s\n",
                   s->config_path.c_str(), error.c_str());
      return 2;
    }
    root = s->xml->Root();
    // The host's file: every name either program knows is accepted, any
    // other is refused.
    if (root != nullptr && !SharedConfigSchema().Check(*s->xml, s->config_path,
                                                       &error)) {
      std::fprintf(stderr, "commagent-service: error: %s\n", error.c_str());
      return 2;
    }
  }
  if (!options.Apply(root, s->config_path, &error)) {
    std::fprintf(stderr, "commagent-service: error: %s\n", error.c_str());
    return 2;
  }
  s->server.endpoint = s->transport.endpoint;
  s->server.socket = s->transport.socket;
  s->server.stage.seed = static_cast<uint64_t>(seed);
  s->server.stage.report = stdout;
  s->server.report = stdout;
  if (s->server.stage.drop_percent + s->server.stage.late_percent > 100) {
    std::fprintf(stderr,
                 "commagent-service: error: drop_percent and late_percent "
                 "add up to more than 100\n");
    return 2;
  }
  return 0;
}

void PrintSummary(const ServiceSettings& s, const std::string& bound,
                  const kvxhost::ServiceServer& server,
                  const kvxhost::HostMsgFactory& factory, bool ok) {
  const kvxhost::ServiceServerCounters c = server.counters();
  const kvxhost::ServiceStageCounters st = server.stage();
  const kvxhost::WireCounters& wire = server.wire();
  if (!s.json) {
    std::printf(
        "commagent-service on %s: %lld requests from %lld peers (%lld sync, "
        "%lld async, %lld one-way), %lld answered, %lld dropped, %lld late, "
        "%lld garbage; %lld request frames refused; %lld answers for gone "
        "peers\n",
        bound.c_str(), static_cast<long long>(c.requests),
        static_cast<long long>(c.peers),
        static_cast<long long>(st.sync_requests),
        static_cast<long long>(st.async_requests),
        static_cast<long long>(st.oneway_consumed),
        static_cast<long long>(c.answers), static_cast<long long>(st.dropped),
        static_cast<long long>(st.late),
        static_cast<long long>(c.garbage_total),
        static_cast<long long>(wire.rejected()),
        static_cast<long long>(c.socket.unroutable));
    std::printf("messages: %lld created, %lld released, %lld alive, %lld "
                "released twice\nresult: %s\n",
                static_cast<long long>(factory.created()),
                static_cast<long long>(factory.released()),
                static_cast<long long>(factory.alive()),
                static_cast<long long>(factory.double_releases()),
                ok ? "OK" : "FAILED");
    return;
  }
  std::string j = "{";
  auto num = [&j](const char* key, int64_t value) {
    j += std::string("\"") + key + "\":" + std::to_string(value) + ",";
  };
  j += "\"endpoint\":\"" + bound + "\",";
  num("frames", c.frames);
  num("multipart", c.multipart);
  num("requests", c.requests);
  num("no_message", c.no_message);
  num("rejected", wire.rejected());
  num("answers", c.answers);
  num("encode_failures", c.encode_failures);
  num("refused", c.refused);
  num("garbage_total", c.garbage_total);
  j += "\"garbage\":{";
  for (size_t i = 0; i < c.garbage.size(); ++i) {
    j += std::string(i ? "," : "") + "\"" +
         kvxhost::GarbageKindName(static_cast<kvxhost::GarbageKind>(i)) +
         "\":" + std::to_string(c.garbage[i]);
  }
  j += "},";
  num("peers", c.peers);
  num("sent", c.socket.sent);
  num("would_block", c.socket.would_block);
  num("unroutable", c.socket.unroutable);
  num("queue_full", c.socket.queue_full);
  num("after_stop", c.socket.after_stop);
  j += "\"stage\":{";
  num("registrations", st.registrations);
  num("sync_requests", st.sync_requests);
  num("async_requests", st.async_requests);
  num("oneway_consumed", st.oneway_consumed);
  num("answered", st.answered);
  num("dropped", st.dropped);
  num("late", st.late);
  num("discarded", st.discarded);
  j.back() = '}';
  j += ",";
  num("messages_created", factory.created());
  num("messages_released", factory.released());
  num("messages_alive", factory.alive());
  num("double_releases", factory.double_releases());
  j += std::string("\"ok\":") + (ok ? "true" : "false") + "}";
  std::printf("%s\n", j.c_str());
}

int Main(int argc, char** argv) {
  // Signals are taken by sigwait on this thread only: block them before any
  // thread starts, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServiceSettings settings;
  switch (Parse(argc, argv, &settings)) {
    case 0: break;
    case 1: return kExitOk;
    default: return kExitUsage;
  }

  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  std::string bound;
  bool ok = false;
  {
    kvxhost::ServiceServer server(&factory, settings.server);
    std::string error;
    if (!server.Open(&bound, &error)) {
      std::fprintf(stderr, "commagent-service: error: %s\n", error.c_str());
      return kExitTransport;
    }
    std::printf("commagent-service: listening on %s\n", bound.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    std::fprintf(stderr, "commagent-service: stopping on signal %d\n", signal);
    server.Stop();
    ok = factory.alive() == 0 && factory.double_releases() == 0;
    PrintSummary(settings, bound, server, factory, ok);
  }
  std::fflush(stdout);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv) { return kvxtool::Main(argc, argv); }
