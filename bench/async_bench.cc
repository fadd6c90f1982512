// Asynchronous calls, one caller, the pipe answering inside each send.
//
// async_batch/N: send N, then collect the N answers in the order sent. The
// figure is per call; the table holds up to N pending calls during a batch.
//
// pending/P: P calls are already pending (their requests sit unanswered in
// the pipe) while one more is sent, answered and collected. This is what a
// gateway with P calls in flight pays for each further answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "commagent/message_fields.h"

namespace kvxbench {
namespace {

using commagent::CALL_ASYNC;

template <typename Side>
void Batch(benchmark::State& state, kvxhost::HostMsgFactory& factory,
           Side side, int64_t n) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int32_t& id : ids) id = side.Send(factory.NewMessage());
    for (int32_t id : ids) {
      ESBMessage* out = nullptr;
      if (id <= 0 || side.Collect(id, &out) != 0) {
        state.SkipWithError("call failed");
        return;
      }
      out->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename Side>
void OneMore(benchmark::State& state, kvxhost::HostMsgFactory& factory,
             Side side) {
  for (auto _ : state) {
    const int32_t id = side.Send(factory.NewMessage());
    ESBMessage* out = nullptr;
    if (id <= 0 || side.Collect(id, &out) != 0) {
      state.SkipWithError("call failed");
      return;
    }
    out->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

// Leaves `p` calls pending on `side`: their requests stay in the pipe.
template <typename Side>
void MakePending(InlinePipe& pipe, kvxhost::HostMsgFactory& factory,
                 Side side, int64_t p) {
  pipe.Hold(static_cast<size_t>(p));
  for (int64_t i = 0; i < p; ++i) side.Send(factory.NewMessage());
  pipe.StopHolding();
}

void BatchPlugin(benchmark::State& state, const PluginVariant* variant) {
  const int64_t n = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, n);
  {
    Plugin plugin(*variant);
    InlinePipe pipe;
    pipe.upstream = plugin.service();
    plugin.Join(&pipe);
    Batch(state, factory, PluginSide{plugin.agent()}, n);
  }
  CheckBooks(state, factory);
}

void BatchBaseline(benchmark::State& state) {
  const int64_t n = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, n);
  {
    Baseline baseline;
    InlinePipe pipe;
    pipe.upstream = &baseline;
    baseline.Join(&pipe);
    Batch(state, factory, BaselineSide{&baseline}, n);
  }
  CheckBooks(state, factory);
}

void BatchFloor(benchmark::State& state) {
  const int64_t n = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, n);
  {
    DirectSink sink;
    sink.answers.reserve(static_cast<size_t>(n));
    InlinePipe pipe;
    pipe.upstream = &sink;
    for (auto _ : state) {
      for (int64_t i = 0; i < n; ++i) {
        ESBMessage* request = factory.NewMessage();
        StampFloor(request, CALL_ASYNC, 0);
        pipe.HandleMessage(request, nullptr);
      }
      for (ESBMessage* out : sink.answers) out->Release();
      sink.answers.clear();
    }
    state.SetItemsProcessed(state.iterations() * n);
  }
  CheckBooks(state, factory);
}

void PendingPlugin(benchmark::State& state, const PluginVariant* variant) {
  const int64_t p = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, p + 1);
  {
    Plugin plugin(*variant);
    InlinePipe pipe;
    pipe.upstream = plugin.service();
    plugin.Join(&pipe);
    PluginSide side{plugin.agent()};
    MakePending(pipe, factory, side, p);
    OneMore(state, factory, side);
    // The pending calls' slots go with the component; their requests are
    // the pipe's.
    pipe.ReleaseHeld();
  }
  CheckBooks(state, factory);
}

void PendingBaseline(benchmark::State& state) {
  const int64_t p = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, p + 1);
  {
    Baseline baseline;
    InlinePipe pipe;
    pipe.upstream = &baseline;
    baseline.Join(&pipe);
    BaselineSide side{&baseline};
    MakePending(pipe, factory, side, p);
    OneMore(state, factory, side);
    pipe.ReleaseHeld();
  }
  CheckBooks(state, factory);
}

void PendingFloor(benchmark::State& state) {
  const int64_t p = state.range(0);
  kvxhost::HostMsgFactory factory(true);
  Prewarm(factory, p + 1);
  {
    DirectSink sink;
    sink.answers.reserve(1);
    InlinePipe pipe;
    pipe.upstream = &sink;
    // The same P requests sit in the pipe; the floor has nothing to pair.
    pipe.Hold(static_cast<size_t>(p));
    for (int64_t i = 0; i < p; ++i) {
      ESBMessage* request = factory.NewMessage();
      StampFloor(request, CALL_ASYNC, 0);
      pipe.HandleMessage(request, nullptr);
    }
    pipe.StopHolding();
    for (auto _ : state) {
      ESBMessage* request = factory.NewMessage();
      StampFloor(request, CALL_ASYNC, 0);
      pipe.HandleMessage(request, nullptr);
      sink.answers.back()->Release();
      sink.answers.pop_back();
    }
    state.SetItemsProcessed(state.iterations());
    pipe.ReleaseHeld();
  }
  CheckBooks(state, factory);
}

void BatchArgs(benchmark::internal::Benchmark* b) {
  for (int n : {1, 16, 256, 4096}) b->Arg(n);
  b->ArgName("N")->UseRealTime();
}

void PendingArgs(benchmark::internal::Benchmark* b) {
  for (int p : {1, 64, 1024, 16384}) b->Arg(p);
  b->ArgName("P")->UseRealTime();
}

int Register() {
  benchmark::RegisterBenchmark(
      "async_batch/plugin", BatchPlugin, &BuiltPlugin())
      ->Apply(BatchArgs);
  benchmark::RegisterBenchmark("async_batch/baseline", BatchBaseline)
      ->Apply(BatchArgs);
  benchmark::RegisterBenchmark("async_batch/floor", BatchFloor)
      ->Apply(BatchArgs);

  benchmark::RegisterBenchmark(
      "pending/plugin", PendingPlugin, &BuiltPlugin())
      ->Apply(PendingArgs);
  benchmark::RegisterBenchmark("pending/baseline", PendingBaseline)
      ->Apply(PendingArgs);
  benchmark::RegisterBenchmark("pending/floor", PendingFloor)
      ->Apply(PendingArgs);
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
