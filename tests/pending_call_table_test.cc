#include "messaging/pending_call_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "objects/message.h"
#include "support/alloc_hooks.h"

namespace commagent {
namespace {

class PendingCallTableTest : public ::testing::Test {
 protected:
  PendingCallTable table;
};

TEST_F(PendingCallTableTest, NewTableIsEmpty) {
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.First(), nullptr);
  EXPECT_EQ(table.Last(), nullptr);
  for (int32_t id : {0, -1, 1, 2147483647}) EXPECT_EQ(table.FindSlot(id), nullptr);
}

TEST_F(PendingCallTableTest, FirstAcquireMakesOneZeroedSlot) {
  PendingCall* a = table.AcquireSlot();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->inUse, 1);
  EXPECT_EQ(a->packetId.load(), 0);
  EXPECT_EQ(a->reply, nullptr);
  EXPECT_NE(a->event, nullptr);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.First(), a);
  EXPECT_EQ(table.Last(), a);
}

TEST_F(PendingCallTableTest, FreeSlotsAreReusedFrontFirst) {
  PendingCall* a = table.AcquireSlot();
  PendingCall* b = table.AcquireSlot();
  ASSERT_NE(a, b);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);

  table.ReleaseSlot(a);
  PendingCall* again = table.AcquireSlot();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->packetId.load(), -1) << "a reused slot keeps -1 until stamped";
  EXPECT_EQ(table.Count(), 2);

  table.ReleaseSlot(b);
  table.ReleaseSlot(a);
  EXPECT_EQ(table.AcquireSlot(), a) << "the slot nearer the front is taken";
  EXPECT_EQ(table.AcquireSlot(), b);
  EXPECT_EQ(table.Count(), 2);
}

TEST_F(PendingCallTableTest, FindMatchesOnlySlotsInUseFrontMost) {
  PendingCall* a = table.AcquireSlot();
  PendingCall* b = table.AcquireSlot();
  a->packetId = 7;
  b->packetId = 7;
  EXPECT_EQ(table.FindSlot(7), a);
  table.ReleaseSlot(a);
  EXPECT_EQ(table.FindSlot(7), b);
  table.ReleaseSlot(b);
  EXPECT_EQ(table.FindSlot(7), nullptr) << "given-back slots are never found";
  EXPECT_EQ(table.FindSlot(-1), nullptr) << "not even by their -1";
  table.ReleaseSlot(nullptr);  // changes nothing
  EXPECT_EQ(table.Count(), 2);
}

TEST_F(PendingCallTableTest, RemoveByIdUnlinksAndHandsOverTheSlot) {
  PendingCall* a = table.AcquireSlot();
  PendingCall* b = table.AcquireSlot();
  PendingCall* c = table.AcquireSlot();
  a->packetId = 1;
  b->packetId = 2;
  c->packetId = 3;
  EXPECT_EQ(table.RemoveById(9), nullptr);

  PendingCall* removed = table.RemoveById(2);
  ASSERT_EQ(removed, b);
  EXPECT_EQ(removed->prev, nullptr);
  EXPECT_EQ(removed->next, nullptr);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->prev, a);
  delete removed->event;
  delete removed;

  removed = table.RemoveById(1);
  ASSERT_EQ(removed, a);
  EXPECT_EQ(table.First(), c);
  delete removed->event;
  delete removed;
  removed = table.RemoveById(3);
  ASSERT_EQ(removed, c);
  EXPECT_EQ(table.First(), nullptr);
  EXPECT_EQ(table.Last(), nullptr);
  EXPECT_EQ(table.Count(), 0);
  delete removed->event;
  delete removed;
}

TEST_F(PendingCallTableTest, EightThreadsGetEightDistinctSlotsThenReuseThem) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<PendingCall*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        got[i] = table.AcquireSlot();
      });
    }
    for (auto& t : threads) t.join();
    std::set<PendingCall*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(table.Count(), kThreads) << "round " << round;
    for (PendingCall* slot : got) table.ReleaseSlot(slot);
  }
}

// The table finds slots through an index; these tests hold its answers to
// those of a walk of the list in order of making.

void DeleteRemoved(PendingCall* slot) {
  delete slot->event;
  delete slot;
}

TEST_F(PendingCallTableTest, FreeSlotsAreTakenFrontFirstAfterManyReleases) {
  // Enough slots for the index to grow several times.
  constexpr int kSlots = 700;
  std::vector<PendingCall*> slots;
  for (int i = 0; i < kSlots; ++i) slots.push_back(table.AcquireSlot());
  // Give them back in a scrambled order: the stride is prime to kSlots.
  for (int i = 0; i < kSlots; ++i) {
    table.ReleaseSlot(slots[static_cast<size_t>((i * 263) % kSlots)]);
  }
  for (int i = 0; i < kSlots; ++i) {
    ASSERT_EQ(table.AcquireSlot(), slots[static_cast<size_t>(i)]) << i;
  }
  // A few free slots among busy ones: still taken front first.
  for (int i : {650, 3, 420, 64, 0}) table.ReleaseSlot(slots[static_cast<size_t>(i)]);
  for (int i : {0, 3, 64, 420, 650}) {
    EXPECT_EQ(table.AcquireSlot(), slots[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(table.Count(), kSlots);
}

TEST_F(PendingCallTableTest, DuplicateIdsAfterTheCounterWrapsFindTheFrontOne) {
  PendingCall* a = table.AcquireSlot();
  PendingCall* b = table.AcquireSlot();
  PendingCall* c = table.AcquireSlot();
  // a still waits for id 1 from the counter's previous turn when the counter
  // comes round to 1 again, for c.
  a->packetId = 1;
  b->packetId = 2147483647;
  EXPECT_EQ(table.FindSlot(1), a);
  c->packetId = 1;
  EXPECT_EQ(table.FindSlot(1), a) << "the one nearer the front";
  EXPECT_EQ(table.FindSlot(2147483647), b);
  table.ReleaseSlot(a);
  EXPECT_EQ(table.FindSlot(1), c);
  // Now the duplicate nearer the front is the one stamped later.
  PendingCall* again = table.AcquireSlot();
  ASSERT_EQ(again, a);
  again->packetId = 1;
  EXPECT_EQ(table.FindSlot(1), a);
  table.ReleaseSlot(a);
  table.ReleaseSlot(c);
  EXPECT_EQ(table.FindSlot(1), nullptr);
}

TEST_F(PendingCallTableTest, SlotIsFoundByItsFirstValueUntilStamped) {
  PendingCall* a = table.AcquireSlot();
  EXPECT_EQ(table.FindSlot(0), a) << "a new slot holds 0 until stamped";
  EXPECT_EQ(table.FindSlot(5), nullptr);
  a->packetId = 5;  // after a FindSlot saw it unstamped
  EXPECT_EQ(table.FindSlot(5), a);
  EXPECT_EQ(table.FindSlot(0), nullptr);
  table.ReleaseSlot(a);
  PendingCall* reused = table.AcquireSlot();
  ASSERT_EQ(reused, a);
  EXPECT_EQ(table.FindSlot(-1), a) << "a reused slot holds -1 until stamped";
  EXPECT_EQ(table.FindSlot(5), nullptr) << "its old id is gone";
  a->packetId = 6;
  EXPECT_EQ(table.FindSlot(6), a);
  EXPECT_EQ(table.FindSlot(-1), nullptr);
}

TEST_F(PendingCallTableTest, RemoveByIdTakesTheSlotOutOfTheIndex) {
  PendingCall* a = table.AcquireSlot();
  PendingCall* b = table.AcquireSlot();
  PendingCall* c = table.AcquireSlot();
  a->packetId = 1;
  b->packetId = 2;
  c->packetId = 3;
  ASSERT_EQ(table.FindSlot(2), b);  // b is filed under 2 now
  ASSERT_EQ(table.RemoveById(2), b);
  DeleteRemoved(b);
  EXPECT_EQ(table.FindSlot(2), nullptr);

  // A free slot removed (by its -1) is never handed out again.
  table.ReleaseSlot(a);
  ASSERT_EQ(table.RemoveById(-1), a);
  DeleteRemoved(a);
  EXPECT_EQ(table.Count(), 1);
  table.ReleaseSlot(c);
  EXPECT_EQ(table.AcquireSlot(), c);
  // No free slot is left, so the next one is made (a and b are freed memory
  // now, so the new slot may even reuse their addresses).
  PendingCall* d = table.AcquireSlot();
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.First(), c);
  EXPECT_EQ(table.Last(), d);
  EXPECT_EQ(d->packetId.load(), 0) << "a new slot";
}

TEST_F(PendingCallTableTest, MatchesAListWalkOverRandomOperations) {
  // The model: slots in order of making, as the list holds them.
  struct Model {
    PendingCall* slot;
    bool in_use;
    bool stamped;  // this ownership has written its packet id
    int32_t id;
  };
  std::vector<Model> model;
  std::mt19937 random(20240607);
  auto pick = [&random](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  auto in_use = [&model] {
    std::vector<size_t> found;
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].in_use) found.push_back(i);
    }
    return found;
  };
  for (int step = 0; step < 30000; ++step) {
    // Phases of growth and of shrinking, so that slots are made, freed and
    // reused across several sizes of the index.
    const bool growing = (step / 3000) % 2 == 0;
    const int op = pick(100);
    if (op < (growing ? 40 : 15)) {
      PendingCall* got = table.AcquireSlot();
      ASSERT_NE(got, nullptr);
      size_t i = 0;
      while (i < model.size() && model[i].in_use) ++i;
      if (i == model.size()) {
        for (const Model& m : model) ASSERT_NE(m.slot, got) << step;
        model.push_back({got, true, false, 0});
      } else {
        ASSERT_EQ(got, model[i].slot) << step;
        model[i].in_use = true;
        model[i].stamped = false;
      }
    } else if (op < 60) {
      // Small ids, so that duplicates are common.
      std::vector<size_t> unstamped;
      for (size_t i : in_use()) {
        if (!model[i].stamped) unstamped.push_back(i);
      }
      if (unstamped.empty()) continue;
      Model& m = model[unstamped[static_cast<size_t>(
          pick(static_cast<int>(unstamped.size())))]];
      m.id = 1 + pick(40);
      m.stamped = true;
      m.slot->packetId.store(m.id);
    } else if (op < 80) {
      const int32_t id = pick(42) - 1;  // -1 to 40
      PendingCall* expected = nullptr;
      for (const Model& m : model) {
        if (m.in_use && m.id == id) {
          expected = m.slot;
          break;
        }
      }
      ASSERT_EQ(table.FindSlot(id), expected) << "step " << step << " id " << id;
    } else if (op < 99) {
      const std::vector<size_t> busy = in_use();
      if (busy.empty()) continue;
      Model& m = model[busy[static_cast<size_t>(pick(static_cast<int>(busy.size())))]];
      table.ReleaseSlot(m.slot);
      m.in_use = false;
      m.id = -1;
    } else {
      const int32_t id = pick(42) - 1;
      size_t i = 0;
      while (i < model.size() && model[i].id != id) ++i;
      PendingCall* removed = table.RemoveById(id);
      if (i == model.size()) {
        ASSERT_EQ(removed, nullptr) << step;
      } else {
        ASSERT_EQ(removed, model[i].slot) << step;
        DeleteRemoved(removed);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    ASSERT_EQ(table.Count(), static_cast<int32_t>(model.size())) << step;
  }
}

TEST_F(PendingCallTableTest, NothingIsAllocatedOnceTheTableHoldsItsPeak) {
  std::vector<PendingCall*> slots;
  for (int i = 0; i < 1000; ++i) slots.push_back(table.AcquireSlot());
  for (PendingCall* slot : slots) table.ReleaseSlot(slot);
  kvxtest::AllocationCounter counter;
  int32_t id = 1;
  for (int round = 0; round < 3; ++round) {
    for (PendingCall*& slot : slots) {
      slot = table.AcquireSlot();
      slot->packetId = id++;
    }
    for (PendingCall* slot : slots) {
      ASSERT_EQ(table.FindSlot(slot->packetId.load()), slot);
      table.ReleaseSlot(slot);
    }
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(table.Count(), 1000);
}

TEST_F(PendingCallTableTest, OwnerStampsWithoutTheLockWhileOthersFind) {
  PendingCall* slot = table.AcquireSlot();
  std::atomic<bool> looking{false};
  std::thread finder([&] {
    looking.store(true);
    while (table.FindSlot(42) == nullptr) {
    }
  });
  while (!looking.load()) std::this_thread::yield();
  slot->packetId.store(42, std::memory_order_release);  // no table lock
  finder.join();
  EXPECT_EQ(table.FindSlot(42), slot);
}

TEST(PendingCallTableAllocation, FailedGrowthLeavesTheTableUnchanged) {
  PendingCallTable table;
  std::vector<PendingCall*> slots;
  // Every allocation of every AcquireSlot that makes a slot fails once in
  // turn, across the sizes at which the index grows.
  for (int i = 0; i < 300; ++i) {
    PendingCall* got = nullptr;
    for (int n = 1;; ++n) {
      kvxtest::FailNthAllocation(n);
      got = table.AcquireSlot();
      const bool injected = kvxtest::FailureInjected();
      kvxtest::FailNthAllocation(0);
      if (!injected) break;
      ASSERT_EQ(got, nullptr) << "slot " << i << " allocation " << n;
      ASSERT_EQ(table.Count(), i);
      ASSERT_EQ(table.Last(), slots.empty() ? nullptr : slots.back());
    }
    ASSERT_NE(got, nullptr);
    got->packetId = i + 1;
    slots.push_back(got);
  }
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(table.FindSlot(i + 1), slots[static_cast<size_t>(i)]);
  }
  table.ReleaseSlot(slots[5]);
  table.ReleaseSlot(slots[299]);
  EXPECT_EQ(table.AcquireSlot(), slots[5]);
}

TEST(PendingCallTableAllocation, EachFailedAllocationLeavesTheTableUsable) {
  PendingCallTable table;
  // Two allocations make a slot: the slot, then its event.
  for (int n = 1; n <= 2; ++n) {
    kvxtest::FailNthAllocation(n);
    EXPECT_EQ(table.AcquireSlot(), nullptr) << "allocation " << n;
    ASSERT_TRUE(kvxtest::FailureInjected()) << "allocation " << n;
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.First(), nullptr);
  }
  kvxtest::FailNthAllocation(0);
  EXPECT_NE(table.AcquireSlot(), nullptr);
  EXPECT_EQ(table.Count(), 1);
}

TEST(PendingCallTableDestruction, ReleasesEachHeldAnswerOnce) {
  kvxhost::HostMsgFactory factory;
  {
    PendingCallTable table;
    PendingCall* a = table.AcquireSlot();
    PendingCall* b = table.AcquireSlot();
    table.AcquireSlot();  // in use, no answer
    PendingCall* d = table.AcquireSlot();
    table.ReleaseSlot(d);  // free, no answer
    a->reply = factory.NewMessage();
    b->reply = factory.NewMessage();
    EXPECT_EQ(factory.alive(), 2);
  }
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

}  // namespace
}  // namespace commagent
