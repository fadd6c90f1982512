// Scaling with callers when nothing but the agent is shared. The figure is
// calls per second over all callers.
//
// scaling_inline: T caller threads, each answered inside its own send, on
// its own thread. Each caller has its own message factory; the next pipe
// keeps no state. So the only thing the callers share is the component.
//
// scaling_pairs: T caller threads, each answered by a delivering thread of
// its own (T pairs). A caller's requests go to its own delivering thread's
// lane, so no lane or lock of the pipe is shared between pairs.
//
// scaling_counter: T threads drawing ids from one shared packet-id counter
// and doing nothing else: the most calls per second that one shared
// counter lets T callers make.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loaded.h"
#include "messaging/pending_call_table.h"

namespace kvxbench {
namespace {

// The lane of the calling thread in a PairedPipe.
thread_local int t_lane = 0;

// A next pipe with one single-threaded ThreadedPipe per pair; a request
// goes to the pipe of the calling thread's lane.
class PairedPipe final : public PipeMember {
 public:
  PairedPipe(IMessageService* upstream, int pairs) {
    for (int i = 0; i < pairs; ++i) {
      pipes_.push_back(std::make_unique<ThreadedPipe>(upstream, 1));
    }
  }
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override {
    return pipes_[static_cast<size_t>(t_lane)]->HandleMessage(message, sender);
  }

 private:
  std::vector<std::unique_ptr<ThreadedPipe>> pipes_;
};

struct InlineEnv {
  explicit InlineEnv(const PluginVariant& v) : plugin(v) {
    pipe.upstream = plugin.service();
    plugin.Join(&pipe);
  }
  Plugin plugin;
  InlinePipe pipe;  // never holds: stateless, shared by every caller
};

struct PairsEnv {
  PairsEnv(const PluginVariant& v, int pairs)
      : plugin(v), pipe(plugin.service(), pairs) {
    plugin.Join(&pipe);
  }
  Plugin plugin;
  PairedPipe pipe;
};

// The timed loop of one caller, with a factory of its own. Env is made by
// thread 0 before the loop and ended by it after; the benchmark's start and
// stop barriers order that against the other threads.
template <typename Env, typename Make>
void Run(benchmark::State& state, std::shared_ptr<Env>* shared, Make make) {
  if (state.thread_index() == 0) shared->reset(make());
  t_lane = state.thread_index();
  bool books_ok = true;
  {
    kvxhost::HostMsgFactory factory(true);
    Prewarm(factory, 4);
    for (auto _ : state) {
      ESBMessage* out = nullptr;
      if ((*shared)->plugin.agent()->SynSendRecvMsg(factory.NewMessage(), &out,
                                                    kWaitMs) != 0) {
        state.SkipWithError("call failed");
        break;
      }
      out->Release();
    }
    books_ok = factory.alive() == 0 && factory.double_releases() == 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (!books_ok) state.SkipWithError("messages leaked or released twice");
  if (state.thread_index() == 0) {
    // Ended after the stop barrier: every caller is out of the loop. The
    // pipe's threads are joined before the component ends.
    shared->reset();
  }
}

void Inline(benchmark::State& state, const PluginVariant* variant) {
  static std::shared_ptr<InlineEnv> env;
  Run(state, &env, [variant] { return new InlineEnv(*variant); });
}

void Pairs(benchmark::State& state, const PluginVariant* variant) {
  static std::shared_ptr<PairsEnv> env;
  const int pairs = state.threads();
  Run(state, &env, [variant, pairs] { return new PairsEnv(*variant, pairs); });
}

void Counter(benchmark::State& state) {
  static commagent::PacketIdCounter* ids = nullptr;
  if (state.thread_index() == 0) ids = new commagent::PacketIdCounter;
  for (auto _ : state) benchmark::DoNotOptimize(ids->Next());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete ids;
    ids = nullptr;
  }
}

int Register() {
  std::vector<const PluginVariant*> variants = {&BuiltPlugin()};
  for (const PluginVariant& v : LoadedVariants()) variants.push_back(&v);
  for (const PluginVariant* v : variants) {
    auto* b = benchmark::RegisterBenchmark(
        ("scaling_inline/" + std::string(v->name)).c_str(), Inline, v);
    for (int t : {1, 2, 4, 8, 16}) b->Threads(t);
    b->UseRealTime();
  }
  for (const PluginVariant* v : variants) {
    auto* b = benchmark::RegisterBenchmark(
        ("scaling_pairs/" + std::string(v->name)).c_str(), Pairs, v);
    for (int t : {1, 2, 4, 8}) b->Threads(t);
    b->UseRealTime();
  }
  auto* b = benchmark::RegisterBenchmark("scaling_counter/counter", Counter);
  for (int t : {1, 8, 16}) b->Threads(t);
  b->UseRealTime();
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
