// nats-bench: the agent across the host's NATS transport, beside a plain
// libnats requester and replier moving frames of the same size through the
// same nats-server (started by this program on a free loopback port), and
// beside the agent across the ZeroMQ transport, in one run.
//
// Cases (names are group/side/...):
//   sync/<side>                  one synchronous caller, one call at a
//                                time; p50_us and p99_us of the calls
//   pipelined/<side>/window:64   8 callers, 64 calls in flight each (the
//                                agent: asynchronous sends collected in
//                                order, the host on its default
//                                connections; plain: one connection
//                                shared by the callers, each caller its
//                                own inbox)
//   services/plain/services:S    S plain libnats queue repliers, the 8
//                                callers each on a connection of its own:
//                                the instances' goal's baseline
//   services/nats/services:S/subscriptions:U/connections:C
//                                the pipelined case spread over S
//                                commagent-service instances (the
//                                transport's service side, answering at
//                                once, on U request subscriptions each) in
//                                one queue group, the host on C connections
//   services/nats_same_connection/services:S
//                                the same with every answer published on
//                                the connection that took its request
//                                (separate_answers="0", as under
//                                allow_responses), the host's default
//                                connections
//   services/nats_working/services:S
//                                the same over S working instances that
//                                spend 100 us of CPU on each request, one
//                                at a time (see support/nats_rig.h), so
//                                that the instances set the pace
// Sides: plain (libnats alone), nats (the agent on the NATS transport),
// nats_flusher (the same with send_asap="0"), zmq (the agent on the ZeroMQ
// transport, loopback TCP).
// Both ends run in this process: cpu_us_per_call is that of the host and
// the service together; server_cpu_us_per_call is the nats-server's.
// Every publish is written at once (natsOptions_SetSendAsap) on both
// the plain pair and the transport: without it each request waits for
// libnats' flusher thread, a thread hop more on every call's path.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/nats_rig.h"
#include "support/nats_server.h"
#include "support/transport_rig.h"
#include "alloc_count.h"
#include "transport_cases.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvxbench::kCallers;
using kvxbench::kCallTimeoutMs;
using kvxbench::kPayloadBytes;

constexpr int kWindow = 64;
constexpr int kServiceWorkUs = 100;

// CPU of this process and of the server over one case.
struct Meter {
  double cpu0 = kvxbench::ProcessCpuSeconds();
  double server0 = kvxtest::SharedNatsServer().CpuSeconds();
  int64_t calls = 0;
  int64_t failed = 0;
  void Report(benchmark::State& state, int64_t frame_bytes) const {
    kvxbench::ReportCalls(state, calls, failed,
                          kvxbench::ProcessCpuSeconds() - cpu0, frame_bytes);
    const double n = calls > 0 ? static_cast<double>(calls) : 1;
    state.counters["server_cpu_us_per_call"] =
        1e6 * (kvxtest::SharedNatsServer().CpuSeconds() - server0) / n;
  }
};

// One caller, one call at a time: `call()` (false: no answer) warmed 200
// times, then timed once per iteration; p50_us and p99_us of the calls.
template <typename Call>
void MeasureSync(benchmark::State& state, int64_t frame_bytes, Call&& call) {
  for (int i = 0; i < 200; ++i) call();  // warm
  std::vector<double> us;
  Meter m;
  int64_t allocations = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    {
      // Counted on the caller's thread: its whole part of a call (the
      // request's making, encoding and hand-off, the wait, the answer's
      // collection; operator new only, libnats' own buffers are not).
      kvxbench::AllocScope scope;
      if (!call()) ++m.failed;
      allocations += scope.totals().allocations;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0)
                     .count());
    ++m.calls;
  }
  m.Report(state, frame_bytes);
  state.counters["caller_allocs_per_call"] =
      m.calls > 0 ? static_cast<double>(allocations) /
                        static_cast<double>(m.calls)
                  : 0;
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

// kCallers callers started together, each running `caller(i)` (the calls
// it could not make) for `calls_per_caller` calls; the wall time of each
// iteration is the crew's.
template <typename Caller>
void MeasureCrew(benchmark::State& state, int calls_per_caller,
                 int64_t frame_bytes, Caller&& caller) {
  std::atomic<int64_t> failed{0};
  Meter m;
  for (auto _ : state) {
    const double wall = kvxbench::RunCrew(
        kCallers, [&](int i) { failed.fetch_add(caller(i)); });
    state.SetIterationTime(wall);
    m.calls += int64_t{kCallers} * calls_per_caller;
  }
  m.failed = failed.load();
  m.Report(state, frame_bytes);
}

const std::string& ServerUrl(benchmark::State& state) {
  kvxtest::NatsServer& server = kvxtest::SharedNatsServer();
  if (server.url().empty()) state.SkipWithError(server.error().c_str());
  return server.url();
}

// ---------------------------------------------------------------- plain

natsConnection* Connect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(opts);
  return nc;
}

// A replier: one connection, one queue subscription, every request's
// payload published back to its reply subject from the delivery thread.
class PlainReplier {
 public:
  explicit PlainReplier(const std::string& url) : nc_(Connect(url)) {
    if (nc_ == nullptr) return;
    if (natsConnection_QueueSubscribe(&sub_, nc_, "plain.req", "plain",
                                      &PlainReplier::OnMessage,
                                      this) != NATS_OK) {
      sub_ = nullptr;
      return;
    }
    natsSubscription_SetPendingLimits(sub_, -1, -1);
    ok_ = natsConnection_Flush(nc_) == NATS_OK;
  }
  ~PlainReplier() {
    if (sub_ != nullptr) {
      natsSubscription_Unsubscribe(sub_);
      natsSubscription_Destroy(sub_);
    }
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  bool ok() const { return ok_; }

 private:
  static void OnMessage(natsConnection* nc, natsSubscription*, natsMsg* msg,
                        void*) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply != nullptr) {
      natsConnection_Publish(nc, reply, natsMsg_GetData(msg),
                             natsMsg_GetDataLength(msg));
    }
    natsMsg_Destroy(msg);
  }
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  bool ok_ = false;
};

// The plain pair on the run's server: the replier and the requester's
// connection, and the frame they move (as long as the agent's request).
// Null connection() when either could not be set up; the case is then
// skipped.
class PlainPair {
 public:
  PlainPair(benchmark::State& state, const std::string& url)
      : replier_(url),
        nc_(replier_.ok() ? Connect(url) : nullptr),
        frame_(static_cast<size_t>(kvxbench::AgentFrameBytes()), 'f') {
    if (nc_ == nullptr) state.SkipWithError("plain pair: no connection");
  }
  ~PlainPair() {
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  PlainPair(const PlainPair&) = delete;
  PlainPair& operator=(const PlainPair&) = delete;

  natsConnection* connection() const { return nc_; }
  const std::string& frame() const { return frame_; }
  int frame_size() const { return static_cast<int>(frame_.size()); }

 private:
  PlainReplier replier_;
  natsConnection* const nc_;
  const std::string frame_;
};

void BM_PlainSync(benchmark::State& state) {
  const std::string& url = ServerUrl(state);
  if (url.empty()) return;
  PlainPair pair(state, url);
  natsConnection* nc = pair.connection();
  if (nc == nullptr) return;
  MeasureSync(state, pair.frame_size(), [&] {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, "plain.req", pair.frame().data(),
                               pair.frame_size(), kCallTimeoutMs) != NATS_OK) {
      return false;
    }
    natsMsg_Destroy(reply);
    return true;
  });
}

void BM_PlainPipelined(benchmark::State& state) {
  const std::string& url = ServerUrl(state);
  if (url.empty()) return;
  PlainPair pair(state, url);
  natsConnection* nc = pair.connection();
  if (nc == nullptr) return;
  constexpr int kCallsPerCaller = 4000;
  std::vector<natsSubscription*> inboxes(kCallers, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < kCallers; ++i) {
    names.push_back("plain.inbox." + std::to_string(i));
    natsConnection_SubscribeSync(&inboxes[static_cast<size_t>(i)], nc,
                                 names.back().c_str());
    natsSubscription_SetPendingLimits(inboxes[static_cast<size_t>(i)], -1,
                                      -1);
  }
  natsConnection_Flush(nc);
  MeasureCrew(state, kCallsPerCaller, pair.frame_size(), [&](int i) {
    natsSubscription* inbox = inboxes[static_cast<size_t>(i)];
    const char* reply = names[static_cast<size_t>(i)].c_str();
    return kvxbench::RunWindow(
        kWindow, kCallsPerCaller,
        [&](int) {
          natsConnection_PublishRequest(nc, "plain.req", reply,
                                        pair.frame().data(),
                                        pair.frame_size());
        },
        [&](int) {
          natsMsg* msg = nullptr;
          if (natsSubscription_NextMsg(&msg, inbox, kCallTimeoutMs) !=
              NATS_OK) {
            return false;
          }
          natsMsg_Destroy(msg);
          return true;
        });
  });
  for (natsSubscription* s : inboxes) natsSubscription_Destroy(s);
}

// The goal's baseline: `services` plain queue repliers and the callers on
// connections of their own (kCallers of them), kWindow requests in flight
// each, every caller its own inbox.
void BM_PlainServices(benchmark::State& state) {
  const std::string& url = ServerUrl(state);
  if (url.empty()) return;
  std::vector<std::unique_ptr<PlainReplier>> repliers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    repliers.push_back(std::make_unique<PlainReplier>(url));
    if (!repliers.back()->ok()) {
      state.SkipWithError("plain replier: no connection");
      return;
    }
  }
  constexpr int kCallsPerCaller = 2000;
  const std::string frame(static_cast<size_t>(kvxbench::AgentFrameBytes()),
                          'f');
  const int size = static_cast<int>(frame.size());
  std::vector<natsConnection*> callers(kCallers, nullptr);
  std::vector<natsSubscription*> inboxes(kCallers, nullptr);
  std::vector<std::string> names;
  for (size_t i = 0; i < callers.size(); ++i) {
    callers[i] = Connect(url);
    names.push_back("plain.inbox." + std::to_string(i));
    if (callers[i] == nullptr ||
        natsConnection_SubscribeSync(&inboxes[i], callers[i],
                                     names.back().c_str()) != NATS_OK) {
      state.SkipWithError("plain caller: no connection");
      break;
    }
    natsSubscription_SetPendingLimits(inboxes[i], -1, -1);
    natsConnection_Flush(callers[i]);
  }
  if (std::find(inboxes.begin(), inboxes.end(), nullptr) == inboxes.end()) {
    MeasureCrew(state, kCallsPerCaller, size, [&](int i) {
      const size_t c = static_cast<size_t>(i);
      return kvxbench::RunWindow(
          kWindow, kCallsPerCaller,
          [&](int) {
            natsConnection_PublishRequest(callers[c], "plain.req",
                                          names[c].c_str(), frame.data(),
                                          size);
          },
          [&](int) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, inboxes[c], kCallTimeoutMs) !=
                NATS_OK) {
              return false;
            }
            natsMsg_Destroy(msg);
            return true;
          });
    });
  }
  for (natsSubscription* sub : inboxes) {
    if (sub != nullptr) natsSubscription_Destroy(sub);
  }
  for (natsConnection* nc : callers) {
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
}

// ---------------------------------------------------------------- agent

std::unique_ptr<kvxtest::AgentRig> Rig(benchmark::State& state, bool nats,
                                        int services = 1, int delay_us = 0,
                                        int work_us = 0,
                                        bool send_asap = true) {
  std::unique_ptr<kvxtest::AgentRig> rig;
  if (nats) {
    kvxtest::NatsRigConfig c;
    c.url = ServerUrl(state);
    if (c.url.empty()) return nullptr;
    c.services = services;
    c.delay_us = delay_us;
    c.work_us = work_us;
    c.send_asap = send_asap;
    rig = kvxtest::MakeNatsAgentRig(c);
  } else {
    rig = kvxtest::MakeAgentRig(kvxtest::RigConfig{});
  }
  if (!rig->error().empty()) {
    state.SkipWithError(rig->error().c_str());
    rig.reset();
  }
  return rig;
}

void BM_AgentSync(benchmark::State& state, bool nats, bool send_asap) {
  auto rig = Rig(state, nats, 1, 0, 0, send_asap);
  if (!rig) return;
  const std::string payload(kPayloadBytes, 'p');
  MeasureSync(state, rig->FrameBytes(payload),
              [&] { return kvxbench::AgentSyncCall(rig.get(), payload); });
  kvxbench::CheckBooks(state, *rig);
}

// 8 callers, kWindow asynchronous calls in flight each, collected in the
// order they were sent.
void RunPipelined(benchmark::State& state, kvxtest::AgentRig* rig,
                  int calls_per_caller) {
  const std::string payload(kPayloadBytes, 'p');
  MeasureCrew(state, calls_per_caller, rig->FrameBytes(payload), [&](int) {
    return kvxbench::AgentWindow(rig, payload, kWindow, calls_per_caller);
  });
  kvxbench::CheckBooks(state, *rig);
}

void BM_AgentPipelined(benchmark::State& state, bool nats) {
  auto rig = Rig(state, nats);
  if (!rig) return;
  RunPipelined(state, rig.get(), 4000);
}

// commagent-service's instances (the transport's service side, answering
// at once): where the host and the server set the ceiling. Arguments:
// instances, each one's request subscriptions, the host's connections.
void BM_NatsServices(benchmark::State& state) {
  kvxtest::NatsRigConfig c;
  c.url = ServerUrl(state);
  if (c.url.empty()) return;
  c.services = static_cast<int>(state.range(0));
  c.subscriptions = static_cast<int>(state.range(1));
  c.connections = static_cast<int>(state.range(2));
  auto rig = kvxtest::MakeNatsAgentRig(c);
  if (!rig->error().empty()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  RunPipelined(state, rig.get(), 2000);
}

// The same with each instance's answers on the connection that took their
// requests.
void BM_NatsServicesSameConnection(benchmark::State& state) {
  kvxtest::NatsRigConfig c;
  c.url = ServerUrl(state);
  if (c.url.empty()) return;
  c.services = static_cast<int>(state.range(0));
  c.separate_answers = 0;
  auto rig = kvxtest::MakeNatsAgentRig(c);
  if (!rig->error().empty()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  RunPipelined(state, rig.get(), 2000);
}

// Working instances, each at most 1e6 / kServiceWorkUs requests a second.
void BM_NatsWorkingServices(benchmark::State& state) {
  auto rig = Rig(state, true, static_cast<int>(state.range(0)), 0,
                 kServiceWorkUs);
  if (!rig) return;
  RunPipelined(state, rig.get(), 300);
}

BENCHMARK(BM_PlainSync)->Name("sync/plain")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AgentSync, nats, true, true)->Name("sync/nats")
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
// send_asap="0": each publish left to libnats' flusher thread.
BENCHMARK_CAPTURE(BM_AgentSync, nats_flusher, true, false)
    ->Name("sync/nats_flusher")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AgentSync, zmq, false, true)->Name("sync/zmq")
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PlainPipelined)->Name("pipelined/plain/window:64")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentPipelined, nats, true)
    ->Name("pipelined/nats/window:64")->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentPipelined, zmq, false)
    ->Name("pipelined/zmq/window:64")->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PlainServices)->Name("services/plain")->ArgName("services")
    ->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each instance's request subscriptions: 1 (the default) and 2.
// The host's default connections at 1, 2 and 3 instances; 1, 2 and 8 at
// 3 (nats_report.py takes the count found at 1 instance for the default).
BENCHMARK(BM_NatsServices)->Name("services/nats")
    ->ArgNames({"services", "subscriptions", "connections"})
    ->ArgsProduct({{1, 2, 3}, {1, 2}, {kvxhost::NatsOptions{}.connections}})
    ->Args({3, 1, 1})->Args({3, 1, 2})->Args({3, 1, 8})->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NatsServicesSameConnection)
    ->Name("services/nats_same_connection")->ArgName("services")->Arg(1)
    ->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NatsWorkingServices)->Name("services/nats_working")
    ->ArgName("services")->Arg(1)->Arg(2)->Arg(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
