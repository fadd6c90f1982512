// The pending-call table alone: begin a call and end it unanswered, in a
// table of kTableSlots slots where none is pending or all but one are.
#include <benchmark/benchmark.h>

#include <vector>

#include "host/q_os.h"
#include "messaging/pending_call_table.h"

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

int Register() {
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
