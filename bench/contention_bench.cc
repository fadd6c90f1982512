// Contention: T caller threads making synchronous calls, answered by a pool
// of delivering threads. The figure is calls per second over all callers.
//
// The pool is the same size for every T, so the figure shows how the
// correlation scales with callers, not how more deliverers help.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "commagent/message_fields.h"

namespace kvxbench {
namespace {

using commagent::CALL_SYNC;

constexpr int kDeliverers = 4;
constexpr int kMaxCallers = 16;

// What the callers of one run share. Made by thread 0 before the timed loop
// and ended by it after; the benchmark's start and stop barriers order that
// against the other threads.
struct PluginEnv {
  explicit PluginEnv(const PluginVariant& v)
      : factory(true), plugin(v), pipe(plugin.service(), kDeliverers) {
    plugin.Join(&pipe);
  }
  kvxhost::HostMsgFactory factory;
  Plugin plugin;
  ThreadedPipe pipe;
};

struct BaselineEnv {
  BaselineEnv() : factory(true), pipe(&baseline, kDeliverers) {
    baseline.Join(&pipe);
  }
  kvxhost::HostMsgFactory factory;
  Baseline baseline;
  ThreadedPipe pipe;
};

struct FloorEnv {
  FloorEnv() : factory(true), boxes(kMaxCallers), pipe(&boxes, kDeliverers) {}
  kvxhost::HostMsgFactory factory;
  Mailboxes boxes;
  ThreadedPipe pipe;
};

// Runs `call` in the timed loop of every thread; Env is made and ended by
// thread 0, and the books are checked once the pipe's threads are gone.
template <typename Env, typename Make, typename Call>
void Contend(benchmark::State& state, std::shared_ptr<Env>* shared, Make make,
             Call call) {
  if (state.thread_index() == 0) shared->reset(make());
  for (auto _ : state) {
    if (!call(**shared, state.thread_index())) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const int64_t alive_before_end = (*shared)->factory.alive();
    const int64_t doubles = (*shared)->factory.double_releases();
    shared->reset();
    if (alive_before_end != 0 || doubles != 0) {
      state.SkipWithError("messages leaked or released twice");
    }
  }
}

// Runs follow one another, so one Env holder per side serves every variant.
void ContendPlugin(benchmark::State& state, const PluginVariant* variant) {
  static std::shared_ptr<PluginEnv> env;
  Contend(
      state, &env, [variant] { return new PluginEnv(*variant); },
      [](PluginEnv& e, int) {
        ESBMessage* out = nullptr;
        if (e.plugin.agent()->SynSendRecvMsg(e.factory.NewMessage(), &out,
                                             kWaitMs) != 0) {
          return false;
        }
        out->Release();
        return true;
      });
}

void ContendBaseline(benchmark::State& state) {
  static std::shared_ptr<BaselineEnv> env;
  Contend(
      state, &env, [] { return new BaselineEnv(); },
      [](BaselineEnv& e, int) {
        ESBMessage* out = nullptr;
        if (e.baseline.Call(e.factory.NewMessage(), &out, kWaitMs) != 0) {
          return false;
        }
        out->Release();
        return true;
      });
}

void ContendFloor(benchmark::State& state) {
  static std::shared_ptr<FloorEnv> env;
  Contend(
      state, &env, [] { return new FloorEnv(); },
      [](FloorEnv& e, int caller) {
        ESBMessage* request = e.factory.NewMessage();
        StampFloor(request, CALL_SYNC, caller);
        e.pipe.HandleMessage(request, nullptr);
        e.boxes.Take(caller)->Release();
        return true;
      });
}

void ContentionArgs(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2, 4, 8, kMaxCallers}) b->Threads(t);
  b->UseRealTime();
}

int Register() {
  benchmark::RegisterBenchmark(
      "contention/plugin", ContendPlugin, &BuiltPlugin())
      ->Apply(ContentionArgs);
  benchmark::RegisterBenchmark("contention/baseline", ContendBaseline)
      ->Apply(ContentionArgs);
  benchmark::RegisterBenchmark("contention/floor", ContendFloor)
      ->Apply(ContentionArgs);
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
