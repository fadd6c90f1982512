// The pending-call table alone: taking a slot and giving it back, in a table
// of S slots where none is in use (the free slot is the first) or where all
// but the last are in use (the free slot is the last).
#include <benchmark/benchmark.h>

#include <vector>

#include "messaging/pending_call_table.h"

namespace kvxbench {
namespace {

constexpr int kSlots = 16384;

template <typename Table, typename Slot>
void AcquireRelease(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  Table table;
  std::vector<Slot*> slots;
  for (int i = 0; i < kSlots; ++i) slots.push_back(table.AcquireSlot());
  // Busy: every slot but the last stays in use. Idle: every slot is free.
  for (int i = busy ? kSlots - 1 : 0; i < kSlots; ++i) {
    table.ReleaseSlot(slots[static_cast<size_t>(i)]);
  }
  Slot* const expected = busy ? slots.back() : slots.front();
  for (auto _ : state) {
    Slot* slot = table.AcquireSlot();
    if (slot != expected) {
      state.SkipWithError("not the front-most free slot");
      break;
    }
    table.ReleaseSlot(slot);
  }
  state.SetItemsProcessed(state.iterations());
  if (table.Count() != kSlots) state.SkipWithError("the table grew");
}

int Register() {
  benchmark::RegisterBenchmark(
      "table_acquire/plugin",
      AcquireRelease<commagent::PendingCallTable, commagent::PendingCall>)
      ->ArgName("busy")
      ->Arg(0)
      ->Arg(1)
      ->UseRealTime();
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
