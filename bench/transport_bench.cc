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
//                                order); W = 64 is the goal's case;
//                                after_own: on the callers' own sockets
//   services/after/services:S    the pipelined case spread over S services
//   links/after/links:L          the pipelined case over L connections
//                                (receiving threads) to one service
//   in_process                   the agent with the in-process stage
// Every service answers at once (no delay, no jitter, one stage worker).
// Both ends run in this process, so the CPU time per call (cpu_us_per_call)
// is that of both processes of a real deployment; the frames still cross
// the kernel's loopback or a Unix socket. Plain ZeroMQ frames are as long as
// the agent's request frames (frame_bytes). The shape of the cases (the
// payload, the callers, the timeouts), the crew, the windows and the
// figures are transport_cases.h's, shared with nats-bench.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "alloc_count.h"
#include "support/transport_rig.h"
#include "transport_cases.h"
#include "objects/message.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "messaging/comm_agent.h"
#include "stage/service_stage.h"
#include "transport/zmq/adaptive_mutex.h"

namespace {

using kvxbench::kCallers;
using kvxbench::kCallTimeoutMs;
using kvxbench::kPayloadBytes;

// ---------------------------------------------------------------- plain

// A ROUTER on its own thread that sends every message back to its sender;
// with `curve`, a CURVE server (every client key let in) and its dealers
// CURVE clients, keys made for the run.
//
// The ROUTER and the DEALERs live in two contexts, each with its own I/O
// thread, as the two ends of a deployment do (the host and the service are
// two processes) and as the agent's rig does. In one shared context a single
// I/O thread would carry both ends of every connection: a round trip would
// wake two threads fewer, which no pair of processes can have.
class ZmqEcho {
 public:
  explicit ZmqEcho(bool ipc, bool curve = false)
      : service_context_(1),
        host_context_(1),
        router_(service_context_, zmq::socket_type::router),
        curve_(curve) {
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
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "plain-echo");
      Run();
    });
  }
  ~ZmqEcho() {
    zmq::socket_t stop = Dealer();
    stop.send(zmq::const_buffer(), zmq::send_flags::none);
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }

  zmq::socket_t Dealer() {
    zmq::socket_t s(host_context_, zmq::socket_type::dealer);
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
  zmq::context_t service_context_;  // the ROUTER's
  zmq::context_t host_context_;     // the DEALERs'
  zmq::socket_t router_;
  const bool curve_;
  std::string server_public_, client_public_, client_secret_;
  std::string endpoint_;
  std::thread thread_;
};

void BM_ZmqSync(benchmark::State& state, bool ipc, bool curve) {
  const int64_t bytes = kvxbench::AgentFrameBytes();
  ZmqEcho echo(ipc, curve);
  zmq::socket_t dealer = echo.Dealer();
  const std::string frame(static_cast<size_t>(bytes), 'f');
  int64_t calls = 0, failed = 0;
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    dealer.send(zmq::buffer(frame), zmq::send_flags::none);
    zmq::message_t m;
    if (!dealer.recv(m)) ++failed;
    ++calls;
  }
  kvxbench::ReportCalls(state, calls, failed,
                        kvxbench::ProcessCpuSeconds() - cpu0, bytes);
}

// `window` frames in flight on each of the callers' own DEALERs. A receive
// that fails ends that caller's window; the calls it had not collected are
// all counted as failed.
void BM_ZmqCallers(benchmark::State& state, int window, int calls_per_caller,
                   bool curve) {
  const int64_t bytes = kvxbench::AgentFrameBytes();
  ZmqEcho echo(false, curve);
  std::vector<zmq::socket_t> dealers;
  for (int i = 0; i < kCallers; ++i) dealers.push_back(echo.Dealer());
  const std::string frame(static_cast<size_t>(bytes), 'f');
  int64_t calls = 0;
  std::atomic<int64_t> failed{0};
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    const double wall = kvxbench::RunCrew(kCallers, [&](int i) {
      zmq::socket_t& s = dealers[static_cast<size_t>(i)];
      failed.fetch_add(kvxbench::RunWindow(
          window, calls_per_caller,
          [&](int) { s.send(zmq::buffer(frame), zmq::send_flags::none); },
          [&](int) {
            zmq::message_t m;
            return s.recv(m).has_value();
          }));
    });
    state.SetIterationTime(wall);
    calls += int64_t{kCallers} * calls_per_caller;
  }
  kvxbench::ReportCalls(state, calls, failed.load(),
                        kvxbench::ProcessCpuSeconds() - cpu0, bytes);
}

// ---------------------------------------------------------------- shape

// The agent's shape in plain libzmq, with no code of the project: its
// floor. Callers hand request frames to one socket thread (a queue under a
// glibc's adaptive mutex, the eventfd written by the post that finds it
// empty), which sends
// them on one DEALER, reads the answers, pairs each with its call in a
// striped table by the call's id (the frame's first four bytes; the echo
// sends the frame back) and sets the call's event (a futex word). A caller
// keeps its window of calls in flight and collects them in order, waiting
// on each call's event.
int CallsPerCaller(int window, int base);
// Calls per caller of every pipelined case compared with another (plain
// ZeroMQ, the shape, the agent, on shared or own sockets): the same on
// every side, so that what a run costs once (the crew's threads starting,
// the first window filling, the last one draining) weighs the same in
// each. The agent's cases made 4000 before: with 20000 they measured 1.02
// to 1.14 times that throughput at 8 x 64, 1.07 at 8 x 256 and 1.2 on the
// callers' own sockets, at the same CPU per call.
constexpr int kPipelinedCalls = 20000;

class ZmqShape {
 public:
  // One call in flight: its id, its event and, once set, its answer. A
  // caller owns its ring of calls; the socket thread writes a call only
  // between finding it in the table and setting its event.
  struct Call {
    uint32_t id = 0;
    // 0 pending, 1 a caller waits, 2 answered.
    std::atomic<uint32_t> state{0};
    zmq::message_t answer;
  };

  explicit ZmqShape(ZmqEcho* echo) : dealer_(echo->Dealer()) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "shape-socket");
      Run();
    });
  }
  ~ZmqShape() {
    stopping_.store(true);
    Wake();
    thread_.join();
    ::close(wake_fd_);
  }

  // Files `call` under `id` and hands `frame` (id first) to the thread.
  void Send(Call* call, uint32_t id, const std::string& frame) {
    call->id = id;
    call->state.store(0, std::memory_order_relaxed);
    Stripe& s = stripes_[(id & kSlotMask) % kStripes];
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      s.calls[(id & kSlotMask) / kStripes] = call;
    }
    zmq::message_t m(frame.size());
    std::memcpy(m.data(), frame.data(), frame.size());
    std::memcpy(m.data(), &id, sizeof id);
    bool was_empty = false;
    {
      std::lock_guard<kvxhost::AdaptiveMutex> guard(queue_mutex_);
      was_empty = queue_.empty();
      queue_.push_back(std::move(m));
    }
    if (was_empty) Wake();
  }

  // Waits for `call`'s answer (its event set) and unfiles it.
  static void Collect(Call* call) {
    uint32_t s = 0;
    if (call->state.compare_exchange_strong(s, 1)) {
      while (call->state.load(std::memory_order_acquire) != 2) {
        syscall(SYS_futex, &call->state, FUTEX_WAIT_PRIVATE, 1, nullptr,
                nullptr, 0);
      }
    }
    call->answer.rebuild();
  }

 private:
  static constexpr uint32_t kStripes = 16;
  // An id's low 13 bits name its caller (3) and its place in the
  // caller's ring (10): unique among the calls in flight.
  static constexpr uint32_t kSlotMask = (1u << 13) - 1;
  static constexpr uint32_t kSlots = (kSlotMask + 1) / kStripes;
  struct alignas(64) Stripe {
    std::mutex mutex;
    std::vector<Call*> calls = std::vector<Call*>(kSlots, nullptr);
  };

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void Deliver(zmq::message_t& answer) {
    uint32_t id = 0;
    if (answer.size() < sizeof id) return;
    std::memcpy(&id, answer.data(), sizeof id);
    Stripe& s = stripes_[(id & kSlotMask) % kStripes];
    Call* call = nullptr;
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      Call*& slot = s.calls[(id & kSlotMask) / kStripes];
      if (slot != nullptr && slot->id == id) std::swap(call, slot);
    }
    if (call == nullptr) return;
    call->answer = std::move(answer);
    if (call->state.exchange(2, std::memory_order_release) == 1) {
      syscall(SYS_futex, &call->state, FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }

  void Run() {
    zmq_pollitem_t items[] = {{dealer_.handle(), 0, ZMQ_POLLIN, 0},
                              {nullptr, wake_fd_, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> batch;
    while (!stopping_.load(std::memory_order_relaxed)) {
      if (zmq_poll(items, 2, -1) < 0) continue;
      if (items[1].revents & ZMQ_POLLIN) {
        uint64_t ignored = 0;
        [[maybe_unused]] const ssize_t n =
            ::read(wake_fd_, &ignored, sizeof ignored);
      }
      {
        std::lock_guard<kvxhost::AdaptiveMutex> guard(queue_mutex_);
        batch.swap(queue_);
      }
      // The high-water marks are far above the calls in flight: a send
      // never finds the pipe full.
      for (zmq::message_t& m : batch) dealer_.send(m, zmq::send_flags::none);
      batch.clear();
      for (;;) {
        zmq::message_t answer;
        if (!dealer_.recv(answer, zmq::recv_flags::dontwait)) break;
        Deliver(answer);
      }
    }
  }

  zmq::socket_t dealer_;  // the socket thread's
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // glibc's adaptive mutex (spins before it parks), as the agent's queue.
  kvxhost::AdaptiveMutex queue_mutex_;
  std::vector<zmq::message_t> queue_;  // guarded by queue_mutex_
  Stripe stripes_[kStripes];
};

// 8 callers, `window` calls in flight each, through the shape above.
void BM_ShapePipelined(benchmark::State& state, bool curve) {
  const int window = static_cast<int>(state.range(0));
  const int calls_per_caller = CallsPerCaller(window, kPipelinedCalls);
  const int64_t bytes = kvxbench::AgentFrameBytes();
  ZmqEcho echo(false, curve);
  ZmqShape shape(&echo);
  const std::string frame(static_cast<size_t>(bytes), 'f');
  std::vector<std::vector<ZmqShape::Call>> rings(kCallers);
  for (auto& ring : rings) {
    ring = std::vector<ZmqShape::Call>(static_cast<size_t>(window));
  }
  int64_t calls = 0;
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    const double wall = kvxbench::RunCrew(kCallers, [&](int i) {
      std::vector<ZmqShape::Call>& ring = rings[static_cast<size_t>(i)];
      kvxbench::RunWindow(
          window, calls_per_caller,
          [&](int n) {
            const uint32_t place = static_cast<uint32_t>(n % window);
            shape.Send(&ring[place],
                       static_cast<uint32_t>(n) << 13 |
                           static_cast<uint32_t>(i) << 10 | place,
                       frame);
          },
          [&](int n) {
            ZmqShape::Collect(&ring[static_cast<size_t>(n % window)]);
            return true;
          });
    });
    state.SetIterationTime(wall);
    calls += int64_t{kCallers} * calls_per_caller;
  }
  kvxbench::ReportCalls(state, calls, 0, kvxbench::ProcessCpuSeconds() - cpu0,
                        bytes);
}

// ---------------------------------------------------------------- agent

std::unique_ptr<kvxtest::AgentRig> MakeRig(const kvxtest::RigConfig& c,
                                            benchmark::State& state) {
  auto rig = kvxtest::MakeAgentRig(c);
  if (!rig->error().empty()) {
    state.SkipWithError(rig->error().c_str());
    rig.reset();
  }
  return rig;
}

void BM_AgentSync(benchmark::State& state, bool ipc, bool curve) {
  kvxtest::RigConfig c;
  c.ipc = ipc;
  c.curve = curve;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const std::string payload(kPayloadBytes, 'p');
  // Warm: the caller's socket connected, free lists and buffers grown.
  for (int i = 0; i < 200; ++i) kvxbench::AgentSyncCall(rig.get(), payload);
  int64_t calls = 0, failed = 0, allocations = 0;
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    // Counted on this thread, which does all the host's work of a call
    // answered on the caller's own socket (operator new; libzmq's own
    // buffers are not counted).
    kvxbench::AllocScope scope;
    if (!kvxbench::AgentSyncCall(rig.get(), payload)) ++failed;
    ++calls;
    allocations += scope.totals().allocations;
  }
  kvxbench::ReportCalls(state, calls, failed,
                        kvxbench::ProcessCpuSeconds() - cpu0,
                        rig->FrameBytes(payload));
  state.counters["host_allocs_per_call"] =
      calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls)
                : 0;
  kvxbench::CheckBooks(state, *rig);
}

void BM_AgentSync8(benchmark::State& state, bool curve) {
  kvxtest::RigConfig c;
  c.curve = curve;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const std::string payload(kPayloadBytes, 'p');
  constexpr int kCallsPerCaller = 300;
  int64_t calls = 0;
  std::atomic<int64_t> failed{0};
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    const double wall = kvxbench::RunCrew(kCallers, [&](int) {
      for (int n = 0; n < kCallsPerCaller; ++n) {
        if (!kvxbench::AgentSyncCall(rig.get(), payload)) failed.fetch_add(1);
      }
    });
    state.SetIterationTime(wall);
    calls += int64_t{kCallers} * kCallsPerCaller;
  }
  kvxbench::ReportCalls(state, calls, failed.load(),
                        kvxbench::ProcessCpuSeconds() - cpu0,
                        rig->FrameBytes(payload));
  kvxbench::CheckBooks(state, *rig);
}

// Calls per caller for a window: fewer for the small windows (each call a
// round trip), and always several windows' worth for the large ones.
int CallsPerCaller(int window, int base) {
  if (window < 16) return base / 4;
  return std::max(base, 8 * window);
}

// 8 callers, `window` asynchronous calls in flight each, collected in the
// order they were sent.
void RunPipelined(benchmark::State& state, kvxtest::AgentRig* rig,
                  int window, int calls_per_caller) {
  const std::string payload(kPayloadBytes, 'p');
  int64_t calls = 0;
  std::atomic<int64_t> failed{0};
  const double cpu0 = kvxbench::ProcessCpuSeconds();
  for (auto _ : state) {
    const double wall = kvxbench::RunCrew(kCallers, [&](int) {
      failed.fetch_add(
          kvxbench::AgentWindow(rig, payload, window, calls_per_caller));
    });
    state.SetIterationTime(wall);
    calls += int64_t{kCallers} * calls_per_caller;
  }
  kvxbench::ReportCalls(state, calls, failed.load(),
                        kvxbench::ProcessCpuSeconds() - cpu0,
                        rig->FrameBytes(payload));
  kvxbench::CheckBooks(state, *rig);
}

void BM_AgentPipelined(benchmark::State& state, bool curve,
                       int own_socket_calls = -1) {
  kvxtest::RigConfig c;
  c.curve = curve;
  c.own_socket_calls = own_socket_calls;
  // The service's budget covers the largest window (8 x 1024 in flight on
  // one connection): past it requests are refused by design.
  c.peer_messages = 20000;
  c.total_messages = 40000;
  auto rig = MakeRig(c, state);
  if (!rig) return;
  const int window = static_cast<int>(state.range(0));
  RunPipelined(state, rig.get(), window,
               CallsPerCaller(window, kPipelinedCalls));
}

// One service, the host with 1 to 3 connections (receiving threads) to it.
void BM_AgentLinks(benchmark::State& state) {
  kvxtest::RigConfig c;
  c.links_per_service = static_cast<int>(state.range(0));
  auto rig = MakeRig(c, state);
  if (!rig) return;
  RunPipelined(state, rig.get(), 64, 4000);
}

void BM_AgentServices(benchmark::State& state) {
  kvxtest::RigConfig c;
  c.services = static_cast<int>(state.range(0));
  auto rig = MakeRig(c, state);
  if (!rig) return;
  RunPipelined(state, rig.get(), 64, 4000);
}

void BM_ZmqPipelined(benchmark::State& state, bool curve) {
  const int window = static_cast<int>(state.range(0));
  BM_ZmqCallers(state, window, CallsPerCaller(window, kPipelinedCalls),
                curve);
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
  int64_t calls = 0, failed = 0;
  for (auto _ : state) {
    kvxhost::HostMessage* request = factory.NewMessage();
    request->SetTextAt(201, 0, payload.c_str());
    ESBMessage* answer = nullptr;
    if (commagent::ComponentTestHooks(component).Agent()->SynSendRecvMsg(request, &answer, kCallTimeoutMs) ==
        0) {
      answer->Release();
    } else {
      ++failed;
    }
    ++calls;
  }
  component->LeavePipe();
  stage.Stop();
  component->Release();
  // No CPU time is taken here: the case is the floor of a call's wall time.
  kvxbench::ReportCalls(state, calls, failed, 0, 0);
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
      ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)

KVX_WINDOWS(pipelined/zmq, BM_ZmqPipelined, false);
KVX_CREW(pipelined/zmq_curve, BM_ZmqPipelined, true)->ArgName("window")
    ->Arg(64);
KVX_WINDOWS(pipelined/after, BM_AgentPipelined, false);
KVX_WINDOWS(pipelined/shape, BM_ShapePipelined, false);
// Asynchronous calls on the callers' own sockets (own_socket_calls), the
// links' loops reading what the callers do not.
KVX_CREW(pipelined/after_own, BM_AgentPipelined, false, 1)
    ->ArgName("window")->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
KVX_CREW(pipelined/after_curve, BM_AgentPipelined, true)
    ->ArgName("window")->Arg(64);

BENCHMARK(BM_AgentLinks)->Name("links/after")->ArgName("links")
    ->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AgentServices)->Name("services/after")->ArgName("services")
    ->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_InProcess)->Name("in_process")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
