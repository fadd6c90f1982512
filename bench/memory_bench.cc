// Memory, reported as counters (the time of these cases means nothing):
//
//   bytes_per_pending   heap bytes held per pending asynchronous call while P
//                       are pending (allocator's usable sizes, host messages
//                       excluded: they come from a prewarmed recycling
//                       factory)
//   bytes_after_peak    heap bytes still held once all P were collected
//   table_after_peak    the table's size then: slots for the plug-in, hash
//                       buckets for the baseline
//   allocs_per_sync     heap allocations per synchronous call, steady state
//   allocs_per_async    the same per asynchronous send and collection
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_count.h"
#include "bench_support.h"

namespace kvxbench {
namespace {

constexpr int kSteadyCalls = 1000;

struct Figures {
  double bytes_per_pending = 0;
  double bytes_after_peak = 0;
  double allocs_per_sync = 0;
  double allocs_per_async = 0;
  bool ok = true;
};

template <typename Side>
Figures Measure(kvxhost::HostMsgFactory& factory, InlinePipe& pipe,
                Side side, int64_t p) {
  Figures figures;
  ESBMessage* out = nullptr;
  // Warm-up: the first call of each kind may make what later calls reuse.
  figures.ok &= side.Call(factory.NewMessage(), &out) == 0;
  if (out != nullptr) out->Release();
  const int32_t warm = side.Send(factory.NewMessage());
  out = nullptr;
  figures.ok &= side.Collect(warm, &out) == 0;
  if (out != nullptr) out->Release();

  std::vector<int32_t> ids(static_cast<size_t>(p));
  pipe.Hold(static_cast<size_t>(p));
  {
    AllocScope scope;
    for (int32_t& id : ids) id = side.Send(factory.NewMessage());
    figures.bytes_per_pending =
        static_cast<double>(scope.totals().live()) / static_cast<double>(p);
    pipe.StopHolding();
    pipe.AnswerHeld();
    for (int32_t id : ids) {
      out = nullptr;
      figures.ok &= side.Collect(id, &out) == 0;
      if (out != nullptr) out->Release();
    }
    figures.bytes_after_peak = static_cast<double>(scope.totals().live());
  }
  {
    AllocScope scope;
    for (int i = 0; i < kSteadyCalls; ++i) {
      out = nullptr;
      figures.ok &= side.Call(factory.NewMessage(), &out) == 0;
      if (out != nullptr) out->Release();
    }
    figures.allocs_per_sync =
        static_cast<double>(scope.totals().allocations) / kSteadyCalls;
  }
  {
    AllocScope scope;
    for (int i = 0; i < kSteadyCalls; ++i) {
      const int32_t id = side.Send(factory.NewMessage());
      out = nullptr;
      figures.ok &= side.Collect(id, &out) == 0;
      if (out != nullptr) out->Release();
    }
    figures.allocs_per_async =
        static_cast<double>(scope.totals().allocations) / kSteadyCalls;
  }
  return figures;
}

void Report(benchmark::State& state, const Figures& f, double table_size) {
  if (!f.ok) {
    state.SkipWithError("call failed");
    return;
  }
  state.counters["bytes_per_pending"] = f.bytes_per_pending;
  state.counters["bytes_after_peak"] = f.bytes_after_peak;
  state.counters["table_after_peak"] = table_size;
  state.counters["allocs_per_sync"] = f.allocs_per_sync;
  state.counters["allocs_per_async"] = f.allocs_per_async;
}

void MemoryPlugin(benchmark::State& state, const PluginVariant* variant) {
  const int64_t p = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, p + 1);
  for (auto _ : state) {
    Plugin plugin(*variant);
    InlinePipe pipe;
    pipe.upstream = plugin.service();
    plugin.Join(&pipe);
    const Figures f = Measure(factory, pipe, PluginSide{plugin.agent()}, p);
    Report(state, f, plugin.async_slots());
  }
  CheckBooks(state, factory);
}

void MemoryBaseline(benchmark::State& state) {
  const int64_t p = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, p + 1);
  for (auto _ : state) {
    Baseline baseline;
    InlinePipe pipe;
    pipe.upstream = &baseline;
    baseline.Join(&pipe);
    const Figures f = Measure(factory, pipe, BaselineSide{&baseline}, p);
    Report(state, f, static_cast<double>(baseline.async_buckets()));
  }
  CheckBooks(state, factory);
}

void MemoryArgs(benchmark::internal::Benchmark* b) {
  for (int p : {1024, 16384}) b->Arg(p);
  b->ArgName("P")->Iterations(1);
}

int Register() {
  benchmark::RegisterBenchmark("memory/plugin",
                               MemoryPlugin, &BuiltPlugin())
      ->Apply(MemoryArgs);
  benchmark::RegisterBenchmark("memory/baseline", MemoryBaseline)
      ->Apply(MemoryArgs);
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
