// transport-bench: the agent across the host's transport, beside plain
// ZeroMQ DEALER/ROUTER echoes of the same frames as the limit, in one run.
// bench/run also builds this program as it was before the caller-socket
// rework, from its pinned commit, and runs both ("before" and "after").
//
// Cases (names are group/side/...):
//   sync/<side>/<tcp|ipc>        one synchronous caller, one call at a time
//   sync8/<side>                 8 synchronous callers (plain ZeroMQ: a
//                                socket per caller)
//   pipelined/<side>/window:W    8 callers, W calls in flight each (the
//                                agent: asynchronous sends, collected in
//                                order); W = 64 is the goal's case
//   services/after/services:S    the pipelined case spread over S services
//   in_process                   the agent with the in-process stage
// Every service answers at once (no delay, no jitter, one stage worker).
// Both ends run in this process, so the CPU time per call (cpu_us_per_call)
// is that of both processes of a real deployment; the frames still cross
// the kernel's loopback or a Unix socket. Plain ZeroMQ frames are as long as
// the agent's request frames (frame_bytes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "alloc_count.h"
#include "bench/transport/rig.h"
#include "objects/message.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "messaging/comm_agent.h"
#include "stage/service_stage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayloadBytes = 16;
constexpr int kCallers = 8;
constexpr int kCallTimeoutMs = 2000;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `work(i)` on `threads` threads started together; returns the wall
// seconds from the start to the last one's end.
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

// Per benchmark: wall time is set per iteration by hand; calls per second
// and CPU per call are reported from the totals.
struct Totals {
  int64_t calls = 0;
  int64_t failed = 0;
  double cpu_s = 0;
};

// With `rig`, also that every message made was released once the calls
// ended (answers may still be on their way for a moment).
void CheckBooks(benchmark::State& state, const kvxbench::AgentRig& rig) {
  for (int i = 0; i < 200 && rig.Alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (rig.Alive() != 0) {
    state.SkipWithError((std::to_string(rig.Alive()) +
                         " messages alive after the calls").c_str());
  }
}

void Report(benchmark::State& state, const Totals& t, int64_t frame_bytes) {
  state.SetItemsProcessed(t.calls);
  state.counters["cpu_us_per_call"] =
      t.calls > 0 ? 1e6 * t.cpu_s / static_cast<double>(t.calls) : 0;
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  if (t.failed != 0) {
    state.SkipWithError(
        (std::to_string(t.failed) + " calls got no answer").c_str());
  }
}

// ---------------------------------------------------------------- plain

// A ROUTER on its own thread that sends every message back to its sender;
// with `curve`, a CURVE server (every client key let in) and its dealers
// CURVE clients, keys made for the run.
class ZmqEcho {
 public:
  explicit ZmqEcho(bool ipc, bool curve = false)
      : context_(1), router_(context_, zmq::socket_type::router), curve_(curve) {
    router_.set(zmq::sockopt::linger, 0);
    if (curve_) {
      char pub[41], sec[41];
      zmq_curve_keypair(pub, sec);
      server_public_ = pub;
      router_.set(zmq::sockopt::curve_server, 1);
      router_.set(zmq::sockopt::curve_secretkey, std::string(sec));
      zmq_curve_keypair(pub, sec);
      client_public_ = pub;
      client_secret_ = sec;
    }
    router_.set(zmq::sockopt::sndhwm, 100000);
    router_.set(zmq::sockopt::rcvhwm, 100000);
    router_.bind(ipc ? "ipc:///tmp/kvx-transport-bench-echo-" +
                           std::to_string(getpid())
                     : "tcp://127.0.0.1:*");
    endpoint_ = router_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~ZmqEcho() {
    zmq::socket_t stop = Dealer();
    stop.send(zmq::const_buffer(), zmq::send_flags::none);
    thread_.join();
  }
  zmq::context_t& context() { return context_; }
  const std::string& endpoint() const { return endpoint_; }

  zmq::socket_t Dealer() {
    zmq::socket_t s(context_, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::sndhwm, 100000);
    s.set(zmq::sockopt::rcvhwm, 100000);
    if (curve_) {
      s.set(zmq::sockopt::curve_serverkey, server_public_);
      s.set(zmq::sockopt::curve_publickey, client_public_);
      s.set(zmq::sockopt::curve_secretkey, client_secret_);
    }
    s.connect(endpoint_);
    return s;
  }

 private:
  void Run() {
    for (;;) {
      zmq::message_t id, body;
      if (!router_.recv(id) || !router_.recv(body)) return;
      if (body.size() == 0) return;  // the empty frame ends the echo
      router_.send(id, zmq::send_flags::sndmore);
      router_.send(body, zmq::send_flags::none);
    }
  }
  zmq::context_t context_;
  zmq::socket_t router_;
  const bool curve_;
  std::string server_public_, client_public_, client_secret_;
  std::string endpoint_;
  std::thread thread_;
};

// The agent's request frame for the payload, so that both sides move frames
// of one size.
int64_t AgentFrameBytes() {
  static const int64_t bytes = [] {
    auto rig = kvxbench::MakeAgentRig(kvxbench::RigConfig{});
    return rig && rig->error().empty()
               ? rig->FrameBytes(std::string(kPayloadBytes, 'p'))
               : int64_t{64};
  }();
  return bytes;
}

void BM_ZmqSync(benchmark::State& state, bool ipc, bool curve) {
  const int64_t bytes = AgentFrameBytes();
  ZmqEcho echo(ipc, curve);
  zmq::socket_t dealer = echo.Dealer();
  const std::string frame(static_cast<size_t>(bytes), 'f');
  Totals t;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    dealer.send(zmq::buffer(frame), zmq::send_flags::none);
    zmq::message_t m;
    if (!dealer.recv(m)) ++t.failed;
    ++t.calls;
  }
  t.cpu_s = CpuSeconds() - cpu0;
  Report(state, t, bytes);
}

// `window` frames in flight on each of the callers' own DEALERs.
void BM_ZmqCallers(benchmark::State& state, int window, int calls_per_caller,
                   bool curve) {
  const int64_t bytes = AgentFrameBytes();
  ZmqEcho echo(false, curve);
  std::vector<zmq::socket_t> dealers;
  for (int i = 0; i < kCallers; ++i) dealers.push_back(echo.Dealer());
  const std::string frame(static_cast<size_t>(bytes), 'f');
  Totals t;
  std::atomic<int64_t> failed{0};
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const double wall = RunCrew(kCallers, [&](int i) {
      zmq::socket_t& s = dealers[static_cast<size_t>(i)];
      int sent = 0, got = 0;
      for (; sent < window && sent < calls_per_caller; ++sent) {
        s.send(zmq::buffer(frame), zmq::send_flags::none);
      }
      while (got < calls_per_caller) {
        zmq::message_t m;
        if (!s.recv(m)) {
          failed.fetch_add(1);
          return;
        }
        ++got;
        if (sent < calls_per_caller) {
          s.send(zmq::buffer(frame), zmq::send_flags::none);
          ++sent;
        }
      }
    });
    state.SetIterationTime(wall);
    t.calls += int64_t{kCallers} * calls_per_caller;
  }
  t.cpu_s = CpuSeconds() - cpu0;
  t.failed = failed.load();
  Report(state, t, bytes);
}

// ---------------------------------------------------------------- agent

std::unique_ptr<kvxbench::AgentRig> MakeRig(const kvxbench::RigConfig& c,
                                            benchmark::State& state) {
  auto rig = kvxbench::MakeAgentRig(c);
  if (!rig->error().empty()) {
    state.SkipWithError(rig->error().c_str());
    rig.reset();
  }
  return rig;
}

void BM_AgentSync(benchmark::State& state, bool ipc, bool curve) {
  kvxbench::RigConfig c;
  c.ipc = ipc;
  c.curve = curve;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const std::string payload(kPayloadBytes, 'p');
  Totals t;
  auto call = [&] {
    ESBMessage* answer = nullptr;
    if (rig->agent()->SynSendRecvMsg(rig->NewRequest(payload), &answer,
                                     kCallTimeoutMs) == 0) {
      answer->Release();
    } else {
      ++t.failed;
    }
    ++t.calls;
  };
  // Warm: the caller's socket connected, free lists and buffers grown.
  for (int i = 0; i < 200; ++i) call();
  t = Totals{};
  int64_t allocations = 0;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    // Counted on this thread, which does all the host's work of a call
    // answered on the caller's own socket (operator new; libzmq's own
    // buffers are not counted).
    kvxbench::AllocScope scope;
    call();
    allocations += scope.totals().allocations;
  }
  t.cpu_s = CpuSeconds() - cpu0;
  Report(state, t, rig->FrameBytes(payload));
  state.counters["host_allocs_per_call"] =
      t.calls > 0 ? static_cast<double>(allocations) /
                        static_cast<double>(t.calls)
                  : 0;
  CheckBooks(state, *rig);
}

void BM_AgentSync8(benchmark::State& state, bool curve) {
  kvxbench::RigConfig c;
  c.curve = curve;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const std::string payload(kPayloadBytes, 'p');
  constexpr int kCallsPerCaller = 300;
  Totals t;
  std::atomic<int64_t> failed{0};
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const double wall = RunCrew(kCallers, [&](int) {
      for (int n = 0; n < kCallsPerCaller; ++n) {
        ESBMessage* answer = nullptr;
        if (rig->agent()->SynSendRecvMsg(rig->NewRequest(payload), &answer,
                                         kCallTimeoutMs) == 0) {
          answer->Release();
        } else {
          failed.fetch_add(1);
        }
      }
    });
    state.SetIterationTime(wall);
    t.calls += int64_t{kCallers} * kCallsPerCaller;
  }
  t.cpu_s = CpuSeconds() - cpu0;
  t.failed = failed.load();
  Report(state, t, rig->FrameBytes(payload));
  CheckBooks(state, *rig);
}

// 8 callers, `window` asynchronous calls in flight each, collected in the
// order they were sent.
void RunPipelined(benchmark::State& state, kvxbench::AgentRig* rig,
                  int window, int calls_per_caller) {
  const std::string payload(kPayloadBytes, 'p');
  Totals t;
  std::atomic<int64_t> failed{0};
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const double wall = RunCrew(kCallers, [&](int) {
      std::vector<int32_t> ring(static_cast<size_t>(window), 0);
      ICommAgent* agent = rig->agent();
      int sent = 0, got = 0;
      auto send = [&] {
        const int32_t id = agent->AsynSendMsg(rig->NewRequest(payload), 0);
        ring[static_cast<size_t>(sent % window)] = id;
        ++sent;
      };
      while (sent < window && sent < calls_per_caller) send();
      while (got < calls_per_caller) {
        const int32_t id = ring[static_cast<size_t>(got % window)];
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
    t.calls += int64_t{kCallers} * calls_per_caller;
  }
  t.cpu_s = CpuSeconds() - cpu0;
  t.failed = failed.load();
  Report(state, t, rig->FrameBytes(payload));
  CheckBooks(state, *rig);
}

void BM_AgentPipelined(benchmark::State& state, bool curve) {
  kvxbench::RigConfig c;
  c.curve = curve;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const int window = static_cast<int>(state.range(0));
  RunPipelined(state, rig.get(), window, window >= 16 ? 4000 : 1000);
}

void BM_AgentServices(benchmark::State& state) {
  kvxbench::RigConfig c;
  c.services = static_cast<int>(state.range(0));
  auto rig = MakeRig(c, state);
  if (!rig) return;
  RunPipelined(state, rig.get(), 64, 4000);
}

void BM_ZmqPipelined(benchmark::State& state, bool curve) {
  const int window = static_cast<int>(state.range(0));
  BM_ZmqCallers(state, window, window >= 16 ? 20000 : 4000, curve);
}

void BM_ZmqSync8(benchmark::State& state, bool curve) {
  BM_ZmqCallers(state, 1, 2000, curve);
}

// The agent with the in-process stage, answering at once: the floor of a
// call without any transport.
void BM_InProcess(benchmark::State& state) {
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  kvxhost::ServiceStageOptions o;
  o.workers = 1;
  o.delay_us = 0;
  o.jitter_us = 0;
  o.report = nullptr;
  kvxhost::ServiceStage stage(&factory, o);
  commagent::CCommAgentImpl* component = commagent::CCommAgentImpl::Create();
  component->JoinPipe(&stage);
  const std::string payload(kPayloadBytes, 'p');
  Totals t;
  for (auto _ : state) {
    kvxhost::HostMessage* request = factory.NewMessage();
    request->SetTextAt(201, 0, payload.c_str());
    ESBMessage* answer = nullptr;
    if (commagent::ComponentTestHooks(component).Agent()->SynSendRecvMsg(request, &answer, kCallTimeoutMs) ==
        0) {
      answer->Release();
    } else {
      ++t.failed;
    }
    ++t.calls;
  }
  component->LeavePipe();
  stage.Stop();
  component->Release();
  Report(state, t, 0);
}

#define KVX_SYNC(name, fn, ...)                                   \
  BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)                        \
      ->UseRealTime()->Unit(benchmark::kMicrosecond)

// Sides: zmq (plain ZeroMQ), after (the transport now); "_curve" with CURVE
// on both ends (and the service's budgets, which
// are always on in after).
KVX_SYNC(sync/zmq/tcp, BM_ZmqSync, false, false);
KVX_SYNC(sync/zmq/ipc, BM_ZmqSync, true, false);
KVX_SYNC(sync/zmq_curve/tcp, BM_ZmqSync, false, true);
KVX_SYNC(sync/after/tcp, BM_AgentSync, false, false);
KVX_SYNC(sync/after/ipc, BM_AgentSync, true, false);
KVX_SYNC(sync/after_curve/tcp, BM_AgentSync, false, true);

#define KVX_CREW(name, fn, ...)                                   \
  BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)->Name(#name)            \
      ->UseManualTime()->Unit(benchmark::kMillisecond)

KVX_CREW(sync8/zmq, BM_ZmqSync8, false);
KVX_CREW(sync8/zmq_curve, BM_ZmqSync8, true);
KVX_CREW(sync8/after, BM_AgentSync8, false);
KVX_CREW(sync8/after_curve, BM_AgentSync8, true);

#define KVX_WINDOWS(name, fn, ...)                                \
  KVX_CREW(name, fn, __VA_ARGS__)->ArgName("window")              \
      ->Arg(1)->Arg(4)->Arg(16)->Arg(64)

KVX_WINDOWS(pipelined/zmq, BM_ZmqPipelined, false);
KVX_CREW(pipelined/zmq_curve, BM_ZmqPipelined, true)->ArgName("window")
    ->Arg(64);
KVX_WINDOWS(pipelined/after, BM_AgentPipelined, false);
KVX_CREW(pipelined/after_curve, BM_AgentPipelined, true)
    ->ArgName("window")->Arg(64);

BENCHMARK(BM_AgentServices)->Name("services/after")->ArgName("services")
    ->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_InProcess)->Name("in_process")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
