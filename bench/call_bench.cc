// Synchronous calls, one caller.
//
// sync_inline: the next pipe answers inside the send, on the caller's own
// thread. The floor calls the same pipe directly and picks the answer up
// with no lookup.
//
// sync_thread: one delivering thread answers; caller and deliverer
// ping-pong. The floor is the same queue to the deliverer with the answer
// handed back through a bare std::condition_variable.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "loaded.h"
#include "commagent/message_fields.h"

namespace kvxbench {
namespace {

using commagent::CALL_SYNC;

// The measured loop for both the inline and the threaded plug-in cases; only the pipe joined
// beforehand decides which thread delivers the answer. The pipe turns the request itself into the
// answer, so releasing it hands the message back to the factory for the next round.
void PluginCall(benchmark::State& state, kvxhost::HostMsgFactory& factory,
                ICommAgent* agent) {
  for (auto _ : state) {
    ESBMessage* out = nullptr;
    if (agent->SynSendRecvMsg(factory.NewMessage(), &out, kWaitMs) != 0) {
      state.SkipWithError("call failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    out->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

// Takes the same steps as PluginCall in the same order, so both figures carry the same loop
// overhead.
void BaselineCall(benchmark::State& state, kvxhost::HostMsgFactory& factory,
                  Baseline& baseline) {
  for (auto _ : state) {
    ESBMessage* out = nullptr;
    if (baseline.Call(factory.NewMessage(), &out, kWaitMs) != 0) {
      state.SkipWithError("call failed");
      break;
    }
    out->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

void InlinePlugin(benchmark::State& state, const PluginVariant* variant) {
  // Declared outside the inner block, so the factory outlives the pipe and the component and its
  // books are checked after both are gone.
  kvxhost::HostMsgFactory factory(true);
  {
    Plugin plugin(*variant);
    InlinePipe pipe;
    // The wiring goes both ways and must be complete before the first call: upstream carries
    // answers to the plug-in, Join gives it the pipe for its requests.
    pipe.upstream = plugin.service();
    plugin.Join(&pipe);
    PluginCall(state, factory, plugin.agent());
  }
  CheckBooks(state, factory);
}

void InlineBaseline(benchmark::State& state) {
  kvxhost::HostMsgFactory factory(true);
  {
    Baseline baseline;
    InlinePipe pipe;
    pipe.upstream = &baseline;
    baseline.Join(&pipe);
    BaselineCall(state, factory, baseline);
  }
  CheckBooks(state, factory);
}

void InlineFloor(benchmark::State& state) {
  kvxhost::HostMsgFactory factory(true);
  {
    DirectSink sink;
    // At most one answer is held at a time, so push_back does not allocate inside the measured
    // loop.
    sink.answers.reserve(1);
    InlinePipe pipe;
    pipe.upstream = &sink;
    for (auto _ : state) {
      ESBMessage* request = factory.NewMessage();
      StampFloor(request, CALL_SYNC, 0);
      pipe.HandleMessage(request, nullptr);
      // The answer is already in the sink here, because the pipe delivers it before HandleMessage
      // returns.
      ESBMessage* out = sink.answers.back();
      sink.answers.pop_back();
      out->Release();
    }
    state.SetItemsProcessed(state.iterations());
  }
  CheckBooks(state, factory);
}

void ThreadPlugin(benchmark::State& state, const PluginVariant* variant) {
  kvxhost::HostMsgFactory factory(true);
  {
    Plugin plugin(*variant);
    // Declared after the plug-in and so destroyed before it: the pipe delivers into the component
    // and must not outlast it.
    ThreadedPipe pipe(plugin.service(), 1);
    plugin.Join(&pipe);
    PluginCall(state, factory, plugin.agent());
  }
  CheckBooks(state, factory);
}

void ThreadBaseline(benchmark::State& state) {
  kvxhost::HostMsgFactory factory(true);
  {
    Baseline baseline;
    ThreadedPipe pipe(&baseline, 1);
    baseline.Join(&pipe);
    BaselineCall(state, factory, baseline);
  }
  CheckBooks(state, factory);
}

void ThreadFloor(benchmark::State& state) {
  kvxhost::HostMsgFactory factory(true);
  {
    Mailboxes boxes(1);
    ThreadedPipe pipe(&boxes, 1);
    for (auto _ : state) {
      ESBMessage* request = factory.NewMessage();
      StampFloor(request, CALL_SYNC, 0);
      pipe.HandleMessage(request, nullptr);
      // Mailbox 0 matches the id 1 that StampFloor wrote. Blocking here until the answer is in
      // keeps one request in flight, which is all a single box can hold.
      boxes.Take(0)->Release();
    }
    state.SetItemsProcessed(state.iterations());
  }
  CheckBooks(state, factory);
}

int Register() {
  benchmark::RegisterBenchmark(
      "sync_inline/plugin", InlinePlugin, &BuiltPlugin())
      ->UseRealTime();
  // The libraries, before and after, side by side.
  for (const PluginVariant& v : LoadedVariants()) {
    // The address of v is kept until the case runs, after this loop has ended. The loop variable
    // must therefore stay a reference, and the variants must outlive registration.
    benchmark::RegisterBenchmark(
        ("sync_inline/" + std::string(v.name)).c_str(), InlinePlugin, &v)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        ("sync_thread/" + std::string(v.name)).c_str(), ThreadPlugin, &v)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("sync_inline/baseline", InlineBaseline)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sync_inline/floor", InlineFloor)
      ->UseRealTime();

  // Wall time matters most for the threaded cases: the caller sleeps while the deliverer works,
  // and its own CPU time would leave that wait out.
  benchmark::RegisterBenchmark(
      "sync_thread/plugin", ThreadPlugin, &BuiltPlugin())
      ->UseRealTime();
  benchmark::RegisterBenchmark("sync_thread/baseline", ThreadBaseline)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sync_thread/floor", ThreadFloor)
      ->UseRealTime();
  return 0;
}

// Initialising this constant runs Register during static initialisation, so the cases are listed
// before main starts the benchmarks.
[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
