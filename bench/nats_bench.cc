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
//                                order; plain: one connection shared by
//                                the callers, as the host's pipe shares
//                                one, each caller its own inbox)
//   services/nats/services:S     the pipelined case spread over S
//                                commagent-service instances (the
//                                transport's service side, answering at
//                                once) in one queue group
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
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_rig.h"
#include "support/nats_server.h"
#include "support/transport_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayloadBytes = 16;
constexpr int kCallers = 8;
constexpr int kWindow = 64;
constexpr int kCallTimeoutMs = 2000;
constexpr int kServiceWorkUs = 100;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `work(i)` on `threads` threads started together; the wall seconds
// from the start to the last one's end.
double RunCrew(int threads, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  for (int i = 0; i < threads; ++i) {
    crew.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work(i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : crew) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU of this process and of the server over one case.
struct Meter {
  double cpu0 = CpuSeconds();
  double server0 = kvxtest::SharedNatsServer().CpuSeconds();
  int64_t calls = 0;
  int64_t failed = 0;
  void Report(benchmark::State& state, int64_t frame_bytes) const {
    const double n = calls > 0 ? static_cast<double>(calls) : 1;
    state.SetItemsProcessed(calls);
    state.counters["cpu_us_per_call"] = 1e6 * (CpuSeconds() - cpu0) / n;
    state.counters["server_cpu_us_per_call"] =
        1e6 * (kvxtest::SharedNatsServer().CpuSeconds() - server0) / n;
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
    if (failed != 0) {
      state.SkipWithError((std::to_string(failed) + " calls got no answer")
                              .c_str());
    }
  }
};

void ReportLatency(benchmark::State& state, std::vector<double>* us) {
  if (us->empty()) return;
  std::sort(us->begin(), us->end());
  auto at = [&](double q) {
    return (*us)[static_cast<size_t>(q * static_cast<double>(us->size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

const std::string& ServerUrl(benchmark::State& state) {
  kvxtest::NatsServer& server = kvxtest::SharedNatsServer();
  if (server.url().empty()) state.SkipWithError(server.error().c_str());
  return server.url();
}

// The agent's request frame for the payload, so that every side moves
// frames of one size.
int64_t AgentFrameBytes() {
  static const int64_t bytes = [] {
    auto rig = kvxtest::MakeAgentRig(kvxtest::RigConfig{});
    return rig && rig->error().empty()
               ? rig->FrameBytes(std::string(kPayloadBytes, 'p'))
               : int64_t{64};
  }();
  return bytes;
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

void BM_PlainSync(benchmark::State& state) {
  const std::string& url = ServerUrl(state);
  if (url.empty()) return;
  PlainReplier replier(url);
  natsConnection* nc = Connect(url);
  if (!replier.ok() || nc == nullptr) {
    state.SkipWithError("plain pair: no connection");
    if (nc != nullptr) natsConnection_Destroy(nc);
    return;
  }
  const int64_t bytes = AgentFrameBytes();
  const std::string frame(static_cast<size_t>(bytes), 'f');
  auto call = [&] {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, "plain.req", frame.data(),
                               static_cast<int>(frame.size()),
                               kCallTimeoutMs) != NATS_OK) {
      return false;
    }
    natsMsg_Destroy(reply);
    return true;
  };
  for (int i = 0; i < 200; ++i) call();  // warm
  std::vector<double> us;
  Meter m;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!call()) ++m.failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0)
                     .count());
    ++m.calls;
  }
  m.Report(state, bytes);
  ReportLatency(state, &us);
  natsConnection_Destroy(nc);
}

void BM_PlainPipelined(benchmark::State& state) {
  const std::string& url = ServerUrl(state);
  if (url.empty()) return;
  PlainReplier replier(url);
  natsConnection* nc = Connect(url);
  if (!replier.ok() || nc == nullptr) {
    state.SkipWithError("plain pair: no connection");
    if (nc != nullptr) natsConnection_Destroy(nc);
    return;
  }
  const int64_t bytes = AgentFrameBytes();
  const std::string frame(static_cast<size_t>(bytes), 'f');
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
  std::atomic<int64_t> failed{0};
  Meter m;
  for (auto _ : state) {
    const double wall = RunCrew(kCallers, [&](int i) {
      natsSubscription* inbox = inboxes[static_cast<size_t>(i)];
      const char* reply = names[static_cast<size_t>(i)].c_str();
      int sent = 0, got = 0;
      auto send = [&] {
        natsConnection_PublishRequest(nc, "plain.req", reply, frame.data(),
                                      static_cast<int>(frame.size()));
        ++sent;
      };
      while (sent < kWindow && sent < kCallsPerCaller) send();
      while (got < kCallsPerCaller) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, inbox, kCallTimeoutMs) !=
            NATS_OK) {
          failed.fetch_add(kCallsPerCaller - got);
          return;
        }
        natsMsg_Destroy(msg);
        ++got;
        if (sent < kCallsPerCaller) send();
      }
    });
    state.SetIterationTime(wall);
    m.calls += int64_t{kCallers} * kCallsPerCaller;
  }
  m.failed = failed.load();
  m.Report(state, bytes);
  for (natsSubscription* s : inboxes) natsSubscription_Destroy(s);
  natsConnection_Destroy(nc);
}

// ---------------------------------------------------------------- agent

// With `rig`, also that every message made was released once the calls
// ended (answers may still be on their way for a moment).
void CheckBooks(benchmark::State& state, const kvxtest::AgentRig& rig) {
  for (int i = 0; i < 200 && rig.Alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (rig.Alive() != 0) {
    state.SkipWithError(
        (std::to_string(rig.Alive()) + " messages alive after the calls")
            .c_str());
  }
}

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
  auto call = [&] {
    ESBMessage* answer = nullptr;
    if (rig->agent()->SynSendRecvMsg(rig->NewRequest(payload), &answer,
                                     kCallTimeoutMs) != 0) {
      return false;
    }
    answer->Release();
    return true;
  };
  for (int i = 0; i < 200; ++i) call();  // warm
  std::vector<double> us;
  Meter m;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!call()) ++m.failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0)
                     .count());
    ++m.calls;
  }
  m.Report(state, rig->FrameBytes(payload));
  ReportLatency(state, &us);
  CheckBooks(state, *rig);
}

// 8 callers, kWindow asynchronous calls in flight each, collected in the
// order they were sent.
void RunPipelined(benchmark::State& state, kvxtest::AgentRig* rig,
                  int calls_per_caller) {
  const std::string payload(kPayloadBytes, 'p');
  std::atomic<int64_t> failed{0};
  Meter m;
  for (auto _ : state) {
    const double wall = RunCrew(kCallers, [&](int) {
      std::vector<int32_t> ring(kWindow, 0);
      ICommAgent* agent = rig->agent();
      int sent = 0, got = 0;
      auto send = [&] {
        ring[static_cast<size_t>(sent % kWindow)] =
            agent->AsynSendMsg(rig->NewRequest(payload), 0);
        ++sent;
      };
      while (sent < kWindow && sent < calls_per_caller) send();
      while (got < calls_per_caller) {
        const int32_t id = ring[static_cast<size_t>(got % kWindow)];
        ESBMessage* answer = nullptr;
        if (id > 0 && agent->AsynRecvMsg(id, &answer, kCallTimeoutMs) == 0) {
          answer->Release();
        } else {
          failed.fetch_add(1);
        }
        ++got;
        if (sent < calls_per_caller) send();
      }
    });
    state.SetIterationTime(wall);
    m.calls += int64_t{kCallers} * calls_per_caller;
  }
  m.failed = failed.load();
  m.Report(state, rig->FrameBytes(payload));
  CheckBooks(state, *rig);
}

void BM_AgentPipelined(benchmark::State& state, bool nats) {
  auto rig = Rig(state, nats);
  if (!rig) return;
  RunPipelined(state, rig.get(), 4000);
}

// commagent-service's instances (the transport's service side, answering
// at once): where the host and the server set the ceiling.
void BM_NatsServices(benchmark::State& state) {
  auto rig = Rig(state, true, static_cast<int>(state.range(0)));
  if (!rig) return;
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

BENCHMARK(BM_NatsServices)->Name("services/nats")->ArgName("services")
    ->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NatsWorkingServices)->Name("services/nats_working")
    ->ArgName("services")->Arg(1)->Arg(2)->Arg(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
