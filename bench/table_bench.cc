// The pending-call table alone.
//
// table_acquire: begin a call and end it unanswered, in a table of
// kTableSlots slots where none is pending or all but one are.
//
// table_pipelined/W: 8 callers keep W asynchronous calls each in flight
// (Begin, then Collect, Wait and Settle of the oldest), and one thread
// delivers every answer, as a transport's socket thread does: each pairing
// crosses between the deliverer's core and a caller's. The figure is per
// call, with the process's CPU per call beside it (an upper bound: the
// deliverer polls).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/q_os.h"
#include "messaging/pending_call_table.h"
#include "objects/message.h"

namespace kvxbench {
namespace {

constexpr int kTableSlots = 16384;

using commagent::PendingCallTable;

void BeginSettle(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  commagent::PacketIdCounter ids;
  PendingCallTable table(&ids);
  std::vector<PendingCallTable::Call> calls(kTableSlots);
  for (auto& call : calls) table.Begin(&call);
  // Busy: every call but the last stays pending. Idle: all have ended.
  for (int i = busy ? kTableSlots - 1 : 0; i < kTableSlots; ++i) {
    table.Settle(calls[static_cast<size_t>(i)], MOSRA2::EVENT_TIMEOUT,
                 nullptr);
  }
  for (auto _ : state) {
    PendingCallTable::Call call;
    if (!table.Begin(&call)) {
      state.SkipWithError("no slot");
      break;
    }
    table.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  if (table.Count() != kTableSlots) state.SkipWithError("the table grew");
  for (int i = 0; busy && i < kTableSlots - 1; ++i) {
    table.Settle(calls[static_cast<size_t>(i)], MOSRA2::EVENT_TIMEOUT,
                 nullptr);
  }
}

constexpr int kPipelinedCallers = 8;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A caller's calls on their way to the deliverer: one writer (the caller),
// one reader (the deliverer), never more than the window in it.
struct alignas(commagent::kCacheLine) CallRing {
  struct Entry {
    int32_t id;
    ESBMessage* answer;
  };
  std::vector<Entry> entries;
  alignas(commagent::kCacheLine) std::atomic<uint64_t> written{0};
  alignas(commagent::kCacheLine) std::atomic<uint64_t> read{0};
};

void Pipelined(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  constexpr int kCallsPerCaller = 20000;
  commagent::PacketIdCounter ids;
  PendingCallTable table(&ids);
  kvxhost::HostMsgFactory factory;
  std::vector<CallRing> rings(kPipelinedCallers);
  for (CallRing& ring : rings) {
    ring.entries.resize(static_cast<size_t>(window));
  }
  int64_t calls = 0;
  std::atomic<int64_t> failed{0};
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::thread deliverer([&] {
      while (done.load(std::memory_order_acquire) < kPipelinedCallers) {
        bool any = false;
        for (CallRing& ring : rings) {
          const uint64_t end = ring.written.load(std::memory_order_acquire);
          uint64_t at = ring.read.load(std::memory_order_relaxed);
          any = any || at != end;
          for (; at != end; ++at) {
            const CallRing::Entry& e =
                ring.entries[static_cast<size_t>(at % ring.entries.size())];
            table.Deliver(e.id, e.answer);
          }
          ring.read.store(at, std::memory_order_release);
        }
        // Nothing came in a whole pass: the core goes to the callers (on a
        // machine with fewer cores than threads they need it to send).
        if (!any) std::this_thread::yield();
      }
    });
    std::vector<std::thread> crew;
    for (int c = 0; c < kPipelinedCallers; ++c) {
      crew.emplace_back([&, c] {
        CallRing& ring = rings[static_cast<size_t>(c)];
        // The messages this caller owns: one per call in flight, handed to
        // the deliverer with the call and back with its answer.
        std::vector<ESBMessage*> spare;
        for (int i = 0; i < window; ++i) spare.push_back(factory.NewMessage());
        std::vector<PendingCallTable::Call> flight(static_cast<size_t>(window));
        for (int n = 0; n < kCallsPerCaller + window; ++n) {
          PendingCallTable::Call& slot =
              flight[static_cast<size_t>(n % window)];
          if (n >= window) {
            PendingCallTable::Call call;
            ESBMessage* answer = nullptr;
            if (!table.Collect(slot.packetId, &call) ||
                table.Settle(call, table.Wait(call, 10000), &answer) != 0) {
              failed.fetch_add(1);
            } else {
              spare.push_back(answer);
            }
          }
          if (n >= kCallsPerCaller) continue;
          if (!table.Begin(&slot)) {
            failed.fetch_add(1);
            continue;
          }
          const uint64_t at = ring.written.load(std::memory_order_relaxed);
          ring.entries[static_cast<size_t>(at % ring.entries.size())] = {
              slot.packetId, spare.back()};
          spare.pop_back();
          ring.written.store(at + 1, std::memory_order_release);
        }
        for (ESBMessage* m : spare) m->Release();
        done.fetch_add(1, std::memory_order_release);
      });
    }
    for (std::thread& t : crew) t.join();
    deliverer.join();
    calls += int64_t{kPipelinedCallers} * kCallsPerCaller;
  }
  state.SetItemsProcessed(calls);
  state.counters["cpu_us_per_call"] =
      calls > 0 ? 1e6 * (CpuSeconds() - cpu0) / static_cast<double>(calls)
                : 0;
  if (failed.load() != 0) state.SkipWithError("calls failed");
}

int Register() {
  benchmark::RegisterBenchmark("table_pipelined/plugin", Pipelined)
      ->ArgName("window")
      ->Arg(16)
      ->Arg(64)
      ->Arg(256)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("table_acquire/plugin", BeginSettle)
      ->ArgName("busy")
      ->Arg(0)
      ->Arg(1)
      ->UseRealTime();
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
