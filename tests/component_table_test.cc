// The table of the components joined to a transport pipe, as a transport
// that keeps an entry per component uses it: each entry made once, by one
// joiner, whatever the race; found by number and by component without the
// table's lock; none made past the capacity, and a join whose entry cannot
// be made leaves no trace. (The numbers alone: nats_transport_test.cc.)
#include "transport/component_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/doubles.h"

namespace {

struct Item {
  explicit Item(int id) : id(id) {}
  const int id;
};
constexpr uint32_t kCap = 3;
using Table = kvxhost::ComponentTableOf<Item, kCap>;

TEST(ComponentTableEntries, EachEntryIsMadeOnceAndFoundByNumberAndComponent) {
  Table table;
  std::vector<kvxtest::ScriptedPipe> components(kCap + 1);
  std::atomic<int> makes[kCap + 1] = {};
  constexpr int kThreads = 4;
  std::vector<std::vector<uint32_t>> numbers(
      kThreads, std::vector<uint32_t>(kCap + 1, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i <= kCap; ++i) {
        numbers[t][i] = table.Join(&components[i], [&, i] {
          makes[i].fetch_add(1);
          return std::make_unique<Item>(static_cast<int>(i));
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (uint32_t i = 0; i < kCap; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(makes[i].load(), 1) << "one entry per component";
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(numbers[t][i], numbers[0][i]);
    const uint32_t n = numbers[0][i];
    ASSERT_LT(n, kCap);
    EXPECT_EQ(table.Find(&components[i]), n);
    EXPECT_EQ(table.At(n), &components[i]);
    ASSERT_NE(table.EntryAt(n), nullptr);
    EXPECT_EQ(table.EntryAt(n)->id, static_cast<int>(i));
  }
  // Past the capacity: no number, and no entry made for it.
  EXPECT_EQ(numbers[0][kCap], Table::kNone);
  EXPECT_EQ(makes[kCap].load(), 0);
  EXPECT_EQ(table.Find(&components[kCap]), Table::kNone);
  EXPECT_EQ(table.EntryAt(kCap), nullptr);
  EXPECT_EQ(table.size(), kCap);
  // Every entry once, in the order of the numbers.
  uint32_t next = 0;
  table.ForEach([&](IMessageService* component, const Item& item) {
    EXPECT_EQ(component, table.At(next));
    EXPECT_EQ(&item, table.EntryAt(next));
    ++next;
  });
  EXPECT_EQ(next, kCap);
}

TEST(ComponentTableEntries, AJoinWhoseEntryCannotBeMadeLeavesNoTrace) {
  Table table;
  kvxtest::ScriptedPipe component;
  EXPECT_EQ(table.Join(&component, [] { return std::unique_ptr<Item>(); }),
            Table::kNone);
  EXPECT_EQ(table.Find(&component), Table::kNone);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.At(0), nullptr);
  EXPECT_EQ(table.EntryAt(0), nullptr);
  // A later message of the same component tries again.
  EXPECT_EQ(table.Join(&component, [] { return std::make_unique<Item>(7); }),
            0u);
  ASSERT_NE(table.EntryAt(0), nullptr);
  EXPECT_EQ(table.EntryAt(0)->id, 7);
  // A known component makes no second entry.
  bool made = false;
  EXPECT_EQ(table.Join(&component,
                       [&made] {
                         made = true;
                         return std::make_unique<Item>(0);
                       }),
            0u);
  EXPECT_FALSE(made);
  EXPECT_EQ(table.size(), 1u);
}

// What a pipe is handed with no sender joins as a component of its own;
// it takes no number from a table of numbers only, and is never found as
// a slot not yet taken.
TEST(ComponentTableEntries, ANullComponentJoinsWithAnEntryButTakesNoNumberAlone) {
  Table table;
  EXPECT_EQ(table.Find(nullptr), Table::kNone) << "a free slot is no match";
  EXPECT_EQ(table.Join(nullptr, [] { return std::make_unique<Item>(5); }),
            0u);
  EXPECT_EQ(table.Find(nullptr), 0u);
  ASSERT_NE(table.EntryAt(0), nullptr);
  EXPECT_EQ(table.EntryAt(0)->id, 5);
  kvxhost::ComponentTable numbers;
  EXPECT_EQ(numbers.Index(nullptr), kvxhost::ComponentTable::kNone);
  EXPECT_EQ(numbers.size(), 0u);
}

}  // namespace
