// kvx_soak: many callers and several delivering threads on one component for
// a long, bounded run, with every way an answer can come mixed in: at once,
// inside the send, twice, across the caller's timeout, never, and stray
// answers that must reach nobody; while the component is switched between
// two pipes and briefly left without one.
//
// It stops by itself when it has started --calls calls or --seconds have
// passed, whichever comes first; a watchdog ends it if it hangs. The exit
// code is 0 only when no invariant broke:
//   * every message was released exactly once (after the teardown the
//     factories show none alive and none released twice; before it, none
//     alive either: no answer was left behind in a slot);
//   * every answer a caller got carries its own call's tie, mode and id;
//   * out was written only on success (it is poisoned before each call);
//   * promised answers arrived and refused ones did not;
//   * sends with no pipe answered -1, reached no pipe and the agent released
//     their request; sends while a pipe stayed joined reached it;
//   * async packet ids are in 1..2147483647 and rise; one id per call that
//     took a slot;
//   * a table never held more slots than the peak of calls pending in it;
//   * standard output carried only the agent's no-pipe line, once per send
//     that had no pipe.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak/soak_host.h"
#include "soak/soak_run.h"

namespace kvxsoak {
namespace {

constexpr const char* kAgentName = "soak-agent";
constexpr const char* kNoPipeLine = "Proc[Proc has not join the pipe_mgr]!";
// Beyond the time limit, how long the teardown may take before the
// watchdog ends the run.
constexpr auto kWatchdogGrace = std::chrono::seconds(60);

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: kvx_soak [--calls N] [--seconds S] [--callers C] "
               "[--deliverers D] [--seed X]\n"
               "  stops after N calls or S seconds, whichever comes first\n"
               "  (defaults: 1000000 calls, 60 s, 16 callers, 4 deliverers, "
               "seed 1)\n");
}

bool ParseInt(const char* text, int64_t low, int64_t high, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// 0: run; 1: asked for help; 2: bad option (reported).
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return 1;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kvx_soak: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    int64_t n = 0;
    bool ok = true;
    if (arg == "--calls") {
      // Ties are call numbers and must stay positive 32-bit values.
      ok = ParseInt(value, 1, INT32_MAX - 1, &n);
      options->calls = n;
    } else if (arg == "--callers") {
      ok = ParseInt(value, 1, 1024, &n);
      options->callers = static_cast<int>(n);
    } else if (arg == "--deliverers") {
      ok = ParseInt(value, 1, 256, &n);
      options->deliverers = static_cast<int>(n);
    } else if (arg == "--seed") {
      ok = ParseInt(value, 0, INT64_MAX, &n);
      options->seed = static_cast<uint64_t>(n);
    } else if (arg == "--seconds") {
      char* end = nullptr;
      options->seconds = std::strtod(value, &end);
      ok = end != value && *end == '\0' && options->seconds > 0 &&
           options->seconds <= 86400;
    } else {
      std::fprintf(stderr, "kvx_soak: unknown option %s\n", arg.c_str());
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "kvx_soak: bad value for %s: %s\n", arg.c_str(),
                   value);
      return 2;
    }
  }
  return 0;
}


// Standard output, where the agent writes its diagnostics, goes to a file
// for the run, so that its lines can be counted and the report stays short.
class CapturedStdout {
 public:
  bool Start() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0) return false;
    return dup2(fileno(file_), STDOUT_FILENO) >= 0;
  }
  // Restores standard output; counts the captured lines equal to `line`
  // and all others.
  void Stop(const char* line, int64_t* matching, int64_t* other,
            std::string* first_other) {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::rewind(file_);
    char buffer[512];
    *matching = *other = 0;
    bool at_line_start = true;
    while (std::fgets(buffer, sizeof(buffer), file_) != nullptr) {
      const size_t length = std::strlen(buffer);
      const bool whole = length > 0 && buffer[length - 1] == '\n';
      if (whole) buffer[length - 1] = '\0';
      if (at_line_start && whole && std::strcmp(buffer, line) == 0) {
        ++*matching;
      } else if (at_line_start) {
        if (*other == 0) *first_other = buffer;
        ++*other;
      }
      at_line_start = whole;
    }
    std::fclose(file_);
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

void Watchdog(Run* run, std::mutex* mutex, std::condition_variable* done_cv,
              bool* done) {
  std::unique_lock<std::mutex> lock(*mutex);
  if (!done_cv->wait_until(lock, run->deadline + kWatchdogGrace,
                           [&] { return *done; })) {
    std::fprintf(stderr,
                 "kvx_soak: still running %lld s after the time limit; "
                 "calls started %lld, sync pending %lld, async pending %lld\n",
                 static_cast<long long>(kWatchdogGrace.count()),
                 static_cast<long long>(run->next_call.load()),
                 static_cast<long long>(run->sync_pending.now.load()),
                 static_cast<long long>(run->async_pending.now.load()));
    std::_Exit(3);
  }
}

int64_t Sum(const std::atomic<int64_t>* values, int n) {
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += values[i].load();
  return total;
}

long long L(int64_t v) { return static_cast<long long>(v); }

int Main(int argc, char** argv) {
  auto run = std::make_unique<Run>();
  const int parsed = ParseOptions(argc, argv, &run->options);
  if (parsed != 0) {
    Usage(parsed == 1 ? stdout : stderr);
    return parsed == 1 ? 0 : 2;
  }
  const Options& options = run->options;

  // Requests: one factory per caller. Answers: one per plan, and one for
  // strays, so that each factory's books tell its own story. All recycle,
  // so memory stays at the run's peak.
  std::vector<std::unique_ptr<kvxhost::HostMsgFactory>> request_factories;
  for (int c = 0; c < options.callers; ++c) {
    request_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
  }
  std::vector<std::unique_ptr<kvxhost::HostMsgFactory>> answer_factories;
  HostFactories factories{};
  for (int p = 0; p < kPlans; ++p) {
    answer_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
    factories.answers[p] = answer_factories.back().get();
  }
  answer_factories.push_back(std::make_unique<kvxhost::HostMsgFactory>(true));
  factories.strays = answer_factories.back().get();
  auto all_factories = [&](auto&& visit) {
    for (auto& f : request_factories) visit(*f);
    for (auto& f : answer_factories) visit(*f);
  };

  run->component = commagent::CCommAgentImpl::Create();
  if (run->component == nullptr) {
    std::fprintf(stderr, "kvx_soak: no component\n");
    return 1;
  }
  run->component->SetName(kAgentName);
  run->hand_overs = std::make_unique<HandOvers[]>(options.callers);

  Deliverers deliverers(options.deliverers);
  SoakPipe pipe_a("soak-pipe-a", &deliverers, factories, run->hand_overs.get(),
                  options.callers, run->component, kAgentName);
  SoakPipe pipe_b("soak-pipe-b", &deliverers, factories, run->hand_overs.get(),
                  options.callers, run->component, kAgentName);
  run->pipes[0] = &pipe_a;
  run->pipes[1] = &pipe_b;
  run->component->JoinPipe(&pipe_a);

  CapturedStdout captured;
  if (!captured.Start()) {
    std::fprintf(stderr, "kvx_soak: cannot capture standard output\n");
    return 1;
  }

  const auto start = Clock::now();
  run->deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(options.seconds));
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool finished = false;
  std::thread watchdog(Watchdog, run.get(), &watchdog_mutex, &watchdog_cv,
                       &finished);
  std::thread switcher(Switcher, run.get());
  std::vector<std::thread> caller_threads;
  for (int c = 0; c < options.callers; ++c) {
    caller_threads.emplace_back(RunCaller, run.get(), c,
                                request_factories[c].get());
  }
  for (auto& thread : caller_threads) thread.join();
  const auto callers_done = Clock::now();
  run->stop.store(true);
  switcher.join();
  CheckTables(run.get());
  deliverers.Drain();
  deliverers.Stop();
  const double seconds =
      std::chrono::duration<double>(callers_done - start).count();

  Violations& v = run->violations;
  Tally& t = run->tally;
  if (run->sync_pending.now.load() != 0 || run->async_pending.now.load() != 0) {
    v.Add("calls still pending after the callers ended");
  }
  // Every call has settled and the host has run every job, so no message
  // may be alive: none waits in a slot.
  int64_t alive_before = 0;
  all_factories([&](kvxhost::HostMsgFactory& f) { alive_before += f.alive(); });
  if (alive_before != 0) {
    v.Add("%lld messages alive before the component ended", L(alive_before));
  }
  const int64_t sync_slots = commagent::ComponentTestHooks(run->component).SyncTable()->Count();
  const int64_t async_slots = commagent::ComponentTestHooks(run->component).AsyncTable()->Count();
  const int32_t last_id = commagent::ComponentTestHooks(run->component).PacketIds()->Last();
  run->component->Release();
  run->component = nullptr;

  int64_t created = 0, released = 0, doubles = 0, alive = 0;
  all_factories([&](kvxhost::HostMsgFactory& f) {
    created += f.created();
    released += f.released();
    doubles += f.double_releases();
    alive += f.alive();
  });
  if (alive != 0 || doubles != 0) {
    v.Add("after the teardown: %lld messages alive, %lld released twice",
          L(alive), L(doubles));
  }

  int64_t no_pipe_lines = 0, other_lines = 0;
  std::string first_other;
  captured.Stop(kNoPipeLine, &no_pipe_lines, &other_lines, &first_other);
  {
    std::lock_guard<std::mutex> guard(watchdog_mutex);
    finished = true;
  }
  watchdog_cv.notify_all();
  watchdog.join();

  const int64_t not_handed = Sum(t.not_handed, kKinds);
  if (no_pipe_lines != not_handed || other_lines != 0) {
    v.Add("standard output: %lld no-pipe lines for %lld sends with no pipe, "
          "%lld other lines (first: \"%s\")",
          L(no_pipe_lines), L(not_handed), L(other_lines), first_other.c_str());
  }
  // One packet id per sync or async call: each got a slot.
  const int64_t id_calls = t.calls[kSync].load() + t.calls[kAsync].load();
  if (last_id != id_calls || last_id >= kUnknownIdBase) {
    v.Add("last packet id %d after %lld sync and async calls", last_id,
          L(id_calls));
  }
  PipeCounts pipes[2] = {pipe_a.counts(), pipe_b.counts()};
  int64_t strays[kStrays] = {};
  int64_t strays_total = 0;
  for (const PipeCounts& p : pipes) {
    if (p.bad_stamps != 0) {
      v.Add("%lld requests reached a pipe with wrong stamps", L(p.bad_stamps));
    }
    for (int s = 1; s < kStrays; ++s) strays[s] += p.strays[s];
  }
  for (int s = 1; s < kStrays; ++s) strays_total += strays[s];
  if (factories.strays->released() != strays_total) {
    v.Add("%lld strays sent, %lld released", L(strays_total),
          L(factories.strays->released()));
  }
  if (t.windows.load() == 0 || t.switches.load() < 2) {
    v.Add("the pipe was never left or switched (%lld windows, %lld switches)",
          L(t.windows.load()), L(t.switches.load()));
  }

  // Answers the component released rather than handed to a caller: of each
  // plan's factory, every release that was not a caller's.
  auto taken = [&](Plan p) {
    return t.answered[kSync][p].load() + t.answered[kAsync][p].load();
  };
  auto handed = [&](Plan p) {
    return t.handed[kSync][p].load() + t.handed[kAsync][p].load();
  };
  const int64_t late_released =
      factories.answers[kJitter]->released() - taken(kJitter);
  const int64_t duplicates_released =
      factories.answers[kTwice]->released() - taken(kTwice);
  int64_t answered = 0, waited_out = 0;
  for (int p = 0; p < kPlans; ++p) {
    answered += taken(static_cast<Plan>(p));
    waited_out += handed(static_cast<Plan>(p)) - taken(static_cast<Plan>(p));
  }
  const int64_t calls = Sum(t.calls, kKinds);
  const bool by_count = run->next_call.load() >= options.calls;

  std::printf("soak: %d callers, %d delivering threads, seed %llu; stopped by "
              "%s after %.1f s (limits %lld calls, %.0f s)\n",
              options.callers, options.deliverers,
              static_cast<unsigned long long>(options.seed),
              by_count ? "count" : "time", seconds, L(options.calls),
              options.seconds);
  std::printf("calls: %lld (%.0f/s): sync %lld, async %lld, one-way %lld\n",
              L(calls), calls / seconds, L(t.calls[kSync].load()),
              L(t.calls[kAsync].load()), L(t.calls[kOneWay].load()));
  std::printf("answered: %lld (inside the send %lld, answered twice %lld)\n",
              L(answered), L(taken(kInside)), L(taken(kTwice)));
  std::printf("timeouts: %lld (jittered across the timeout %lld of %lld, "
              "never answered %lld)\n",
              L(waited_out), L(handed(kJitter) - taken(kJitter)),
              L(handed(kJitter)), L(handed(kDrop)));
  std::printf("late answers released: %lld\n", L(late_released));
  std::printf("duplicates released: %lld\n", L(duplicates_released));
  std::printf("strays released: %lld (", L(factories.strays->released()));
  for (int s = 1; s < kStrays; ++s) {
    std::printf("%s%s %lld", s > 1 ? ", " : "", kStrayNames[s], L(strays[s]));
  }
  std::printf(")\n");
  std::printf("refused collections: %lld\n", L(t.refused_collections.load()));
  std::printf("send failures during LeavePipe windows: %lld (sync %lld, async "
              "%lld, one-way %lld; %lld wholly inside a window); %lld windows, "
              "%lld pipe switches\n",
              L(not_handed), L(t.not_handed[kSync].load()),
              L(t.not_handed[kAsync].load()), L(t.not_handed[kOneWay].load()),
              L(Sum(t.not_handed_settled, kKinds)), L(t.windows.load()),
              L(t.switches.load()));
  std::printf("requests per pipe: a %lld, b %lld\n",
              L(pipes[0].requests[1] + pipes[0].requests[2] + pipes[0].requests[4]),
              L(pipes[1].requests[1] + pipes[1].requests[2] + pipes[1].requests[4]));
  std::printf("table slots: sync %lld (peak pending %lld), async %lld (peak "
              "pending %lld); %lld checks\n",
              L(sync_slots), L(run->sync_pending.peak.load()), L(async_slots),
              L(run->async_pending.peak.load()), L(t.table_checks.load()));
  std::printf("messages: created %lld, released %lld, released twice %lld, "
              "alive %lld\n",
              L(created), L(released), L(doubles), L(alive));
  std::printf("violations: %lld\n", L(v.count()));
  v.Print(stdout);
  std::fflush(stdout);
  return v.count() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kvxsoak

int main(int argc, char** argv) { return kvxsoak::Main(argc, argv); }

