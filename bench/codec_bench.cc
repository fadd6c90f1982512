// codec-bench: the per-message work of the host's message objects and the
// wire codec on one thread, without a transport: make and fill a message,
// encode it, decode it, release it. The shapes are those of the transport
// benchmarks' calls: the request as the agent sends it (a 16-byte payload,
// the packet id and call mode, the route's name and key) and the answer as
// the service stage builds it (packet type, id and mode, the payload echoed).
//
// Every case counts what the thread allocates per message
// (allocs_per_message), so a recycled message that allocates again shows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "commagent/message_fields.h"
#include "objects/message.h"
#include "transport/wire_codec.h"

namespace {

using kvxhost::HostMessage;
using kvxhost::HostMsgFactory;
using kvxhost::WireDecoder;
using kvxhost::WireStatus;

const std::string kPayload(16, 'p');
const char kRouteName[] = "bench-agent";
const char kRouteKey[] = "0123456789abcdef";

void FillRequest(HostMessage* m) {
  using namespace commagent;
  m->SetTextAt(201, 0, kPayload.c_str());
  m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, 12345);
  m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, CALL_ASYNC);
  m->SetTextAt(TAG_ROUTE, IDX_ROUTE_NAME, kRouteName);
  m->SetTextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY, kRouteKey);
}

void FillAnswer(HostMessage* m) {
  using namespace commagent;
  m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, 1);
  m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, 12345);
  m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, CALL_ASYNC);
  m->SetTextAt(201, 0, kPayload.c_str());
}

using Fill = void (*)(HostMessage*);

std::string FrameOf(HostMsgFactory* factory, Fill fill) {
  HostMessage* m = factory->NewMessage();
  fill(m);
  std::string frame;
  kvxhost::EncodeMessage(*m, &frame);
  m->Release();
  return frame;
}

void Finish(benchmark::State& state, const kvxbench::AllocTotals& totals,
            const HostMsgFactory& factory) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_message"] =
      static_cast<double>(totals.allocations) /
      static_cast<double>(state.iterations());
  if (factory.alive() != 0 || factory.double_releases() != 0) {
    state.SkipWithError("messages alive or released twice after the case");
  }
}

// A caller's share of a call: a request made, filled, encoded into `out`
// (EncodedSize then EncodeInto, as the transport does) and released.
void SendRequest(HostMsgFactory* factory, std::vector<char>* out) {
  HostMessage* request = factory->NewMessage();
  FillRequest(request);
  size_t size = 0;
  kvxhost::EncodedSize(*request, &size);
  kvxhost::EncodeInto(*request, out->data());
  benchmark::DoNotOptimize(out->data());
  request->Release();
}

// Warms the factory's free lists so that the timed loop recycles.
void Warm(HostMsgFactory* factory, Fill fill) {
  std::vector<HostMessage*> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(factory->NewMessage());
    fill(held.back());
  }
  for (HostMessage* m : held) m->Release();
}

// Make, fill, release: a caller's request or the host's decoded answer
// without the codec.
void BM_NewFillRelease(benchmark::State& state, Fill fill) {
  HostMsgFactory factory(true);
  Warm(&factory, fill);
  kvxbench::AllocScope scope;
  for (auto _ : state) {
    HostMessage* m = factory.NewMessage();
    fill(m);
    benchmark::DoNotOptimize(m);
    m->Release();
  }
  Finish(state, scope.totals(), factory);
}

// EncodedSize then EncodeInto, as the transport encodes into its frame.
void BM_Encode(benchmark::State& state, Fill fill) {
  HostMsgFactory factory(true);
  HostMessage* m = factory.NewMessage();
  fill(m);
  std::vector<char> out(kvxhost::kWireMaxFrameSize);
  kvxbench::AllocScope scope;
  for (auto _ : state) {
    size_t size = 0;
    if (kvxhost::EncodedSize(*m, &size) != WireStatus::kOk) {
      state.SkipWithError("encode refused");
      break;
    }
    kvxhost::EncodeInto(*m, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const kvxbench::AllocTotals totals = scope.totals();
  m->Release();
  Finish(state, totals, factory);
}

// Decode into a new message, then release it.
void BM_Decode(benchmark::State& state, Fill fill) {
  HostMsgFactory factory(true);
  const std::string frame = FrameOf(&factory, fill);
  Warm(&factory, fill);
  WireDecoder decoder;
  kvxbench::AllocScope scope;
  for (auto _ : state) {
    HostMessage* m = nullptr;
    if (decoder.Decode(frame.data(), frame.size(), &factory, &m) !=
        WireStatus::kOk) {
      state.SkipWithError("decode refused");
      break;
    }
    benchmark::DoNotOptimize(m);
    m->Release();
  }
  Finish(state, scope.totals(), factory);
}

// One call's message work on the host side, all on one thread: the request
// made, filled, encoded and released; the answer decoded and released.
void BM_HostCall(benchmark::State& state) {
  HostMsgFactory factory(true);
  const std::string answer = FrameOf(&factory, FillAnswer);
  Warm(&factory, FillRequest);
  WireDecoder decoder;
  std::vector<char> out(kvxhost::kWireMaxFrameSize);
  kvxbench::AllocScope scope;
  for (auto _ : state) {
    SendRequest(&factory, &out);
    HostMessage* m = nullptr;
    decoder.Decode(answer.data(), answer.size(), &factory, &m);
    benchmark::DoNotOptimize(m);
    if (m != nullptr) m->Release();
  }
  state.counters["frame_bytes"] = static_cast<double>(answer.size());
  Finish(state, scope.totals(), factory);
}

// Several threads making and releasing messages of one factory at once, as
// the callers and the host's socket thread do: what they share costs here.
void BM_SharedFactory(benchmark::State& state) {
  static HostMsgFactory* const factory = new HostMsgFactory(true);
  for (auto _ : state) {
    HostMessage* m = factory->NewMessage();
    FillAnswer(m);
    benchmark::DoNotOptimize(m);
    m->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

// A message's life across two threads, as on the host: thread 0 (the
// socket thread) makes and fills answers and hands them over a ring;
// thread 1 (a caller) reads each answer's packet id, releases it, and makes,
// fills, encodes and releases a request. The lines a message's making,
// filling and clearing touch cross between the two cores here.
class Handoff {
 public:
  static constexpr size_t kSize = 256;
  void Push(HostMessage* m) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    while (tail - head_.load(std::memory_order_acquire) == kSize) {
    }
    ring_[tail % kSize] = m;
    tail_.store(tail + 1, std::memory_order_release);
  }
  HostMessage* Pop() {
    const size_t head = head_.load(std::memory_order_relaxed);
    while (tail_.load(std::memory_order_acquire) == head) {
    }
    HostMessage* m = ring_[head % kSize];
    head_.store(head + 1, std::memory_order_release);
    return m;
  }

 private:
  HostMessage* ring_[kSize] = {};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

void BM_TwoThreads(benchmark::State& state) {
  static HostMsgFactory* const factory = new HostMsgFactory(true);
  static Handoff* const ring = new Handoff;
  std::vector<char> out(kvxhost::kWireMaxFrameSize);
  int64_t ids = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      HostMessage* answer = factory->NewMessage();
      FillAnswer(answer);
      ring->Push(answer);
    } else {
      HostMessage* answer = ring->Pop();
      ids += answer->IntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID);
      answer->Release();
      SendRequest(factory, &out);
    }
  }
  benchmark::DoNotOptimize(ids);
  if (state.thread_index() == 1) state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_NewFillRelease, request, FillRequest)
    ->Name("codec/new_fill_release/request");
BENCHMARK_CAPTURE(BM_NewFillRelease, answer, FillAnswer)
    ->Name("codec/new_fill_release/answer");
BENCHMARK_CAPTURE(BM_Encode, request, FillRequest)
    ->Name("codec/encode/request");
BENCHMARK_CAPTURE(BM_Encode, answer, FillAnswer)->Name("codec/encode/answer");
BENCHMARK_CAPTURE(BM_Decode, request, FillRequest)
    ->Name("codec/decode/request");
BENCHMARK_CAPTURE(BM_Decode, answer, FillAnswer)->Name("codec/decode/answer");
BENCHMARK(BM_HostCall)->Name("codec/host_call");
BENCHMARK(BM_SharedFactory)->Name("codec/shared_factory")->Threads(1)
    ->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_TwoThreads)->Name("codec/two_threads")->Threads(2)
    ->UseRealTime();

}  // namespace
