#include "messaging/pending_call_table.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "host/message.h"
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
