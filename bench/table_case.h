// The table-alone case, for any table with the pending-call table's
// operations: take a slot and give it back, in a table of kTableSlots slots
// where none is in use (the free slot is the first) or where all but the
// last are in use (the free slot is the last).
#ifndef KVX_BENCH_TABLE_CASE_H_
#define KVX_BENCH_TABLE_CASE_H_

#include <benchmark/benchmark.h>

#include <vector>

namespace kvxbench {

constexpr int kTableSlots = 16384;

template <typename Table, typename Slot>
void AcquireRelease(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  Table table;
  std::vector<Slot*> slots;
  for (int i = 0; i < kTableSlots; ++i) slots.push_back(table.AcquireSlot());
  // Busy: every slot but the last stays in use. Idle: every slot is free.
  for (int i = busy ? kTableSlots - 1 : 0; i < kTableSlots; ++i) {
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
  if (table.Count() != kTableSlots) state.SkipWithError("the table grew");
}

template <typename Table, typename Slot>
void RegisterAcquireRelease(const char* name) {
  benchmark::RegisterBenchmark(name, AcquireRelease<Table, Slot>)
      ->ArgName("busy")
      ->Arg(0)
      ->Arg(1)
      ->UseRealTime();
}

}  // namespace kvxbench

#endif  // KVX_BENCH_TABLE_CASE_H_
