#include "messaging/pending_call_table.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "objects/message.h"
#include "support/alloc_hooks.h"
#include "support/q_os_hooks.h"
#include "support/wait.h"

namespace commagent {
namespace {

using Call = PendingCallTable::Call;
constexpr int32_t kMaxId = 2147483647;

class PendingCallTableTest : public ::testing::Test {
 protected:
  // Begins a call that must get a slot.
  Call Begin() {
    Call call;
    EXPECT_TRUE(table.Begin(&call));
    return call;
  }
  // Ends a call unanswered.
  void End(const Call& call) {
    table.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
  }
  bool Finds(int32_t id) {
    Call call;
    return table.Find(id, &call);
  }

  kvxhost::HostMsgFactory factory;
  PacketIdCounter ids;
  PendingCallTable table{&ids};
};

TEST_F(PendingCallTableTest, NewTableIsEmpty) {
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.First(), nullptr);
  EXPECT_EQ(table.Last(), nullptr);
  for (int32_t id : {0, -1, 1, kMaxId}) EXPECT_FALSE(Finds(id)) << id;
}

TEST_F(PendingCallTableTest, FirstBeginMakesOneStampedSlot) {
  const Call a = Begin();
  ASSERT_NE(a.slot, nullptr);
  EXPECT_EQ(a.packetId, 1);
  EXPECT_EQ(a.slot->inUse, 1);
  EXPECT_EQ(a.slot->packetId.load(), 1);
  EXPECT_EQ(a.slot->reply, nullptr);
  EXPECT_EQ(a.slot->event.Wait(0), MOSRA2::EVENT_TIMEOUT);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.First(), a.slot);
  EXPECT_EQ(table.Last(), a.slot);
  End(a);
}

TEST_F(PendingCallTableTest, AnEndedCallsSlotIsReusedBeforeOneIsMade) {
  const Call a = Begin();
  const Call b = Begin();
  ASSERT_NE(a.slot, b.slot);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(a.slot->next, b.slot);
  EXPECT_EQ(b.slot->prev, a.slot);
  End(a);
  EXPECT_EQ(a.slot->inUse, 0);
  EXPECT_EQ(a.slot->packetId.load(), -1);
  const Call again = Begin();
  EXPECT_EQ(again.slot, a.slot);
  EXPECT_EQ(again.packetId, 3);
  EXPECT_NE(again.ticket, a.ticket) << "a new call on the slot";
  EXPECT_EQ(table.Count(), 2);
  End(b);
  End(again);
  std::set<PendingCall*> reused = {Begin().slot, Begin().slot};
  EXPECT_EQ(reused, (std::set<PendingCall*>{a.slot, b.slot}));
  EXPECT_EQ(table.Count(), 2);
}

TEST_F(PendingCallTableTest, FindsOnlyCallsInFlight) {
  const Call a = Begin();
  const Call b = Begin();
  Call found;
  ASSERT_TRUE(table.Find(a.packetId, &found));
  EXPECT_EQ(found.slot, a.slot);
  EXPECT_EQ(found.ticket, a.ticket);
  End(a);
  EXPECT_FALSE(Finds(a.packetId)) << "an ended call is never found";
  EXPECT_FALSE(Finds(-1)) << "not even by the -1 its slot holds";
  EXPECT_FALSE(Finds(0));
  EXPECT_TRUE(Finds(b.packetId));
  End(b);
  EXPECT_EQ(table.Count(), 2);
}

// An answer pairs with the call of its id only, and a second replaces the
// first, which is released.
TEST_F(PendingCallTableTest, DeliverStoresForItsCallOrReleases) {
  const Call a = Begin();
  const Call b = Begin();
  kvxhost::HostMessage* stray = factory.NewMessage();
  table.Deliver(b.packetId + 5, stray);
  EXPECT_EQ(stray->releases(), 1);
  kvxhost::HostMessage* first = factory.NewMessage();
  kvxhost::HostMessage* second = factory.NewMessage();
  table.Deliver(a.packetId, first);
  EXPECT_EQ(a.slot->reply, first);
  EXPECT_EQ(table.Wait(a, 0), MOSRA2::EVENT_SIGNALED);
  EXPECT_EQ(table.Wait(b, 0), MOSRA2::EVENT_TIMEOUT);
  table.Deliver(a.packetId, second);
  EXPECT_EQ(first->releases(), 1);
  ESBMessage* out = nullptr;
  EXPECT_EQ(table.Settle(a, MOSRA2::EVENT_SIGNALED, &out), 0);
  EXPECT_EQ(out, second);
  EXPECT_EQ(second->releases(), 0);
  second->Release();
  // After the call ended its answer finds nothing.
  kvxhost::HostMessage* late = factory.NewMessage();
  table.Deliver(a.packetId, late);
  EXPECT_EQ(late->releases(), 1);
  End(b);
  EXPECT_EQ(factory.alive(), 0);
}

// Settling: the four outcomes of the wait and the answer, as table rows.
TEST_F(PendingCallTableTest, SettleTakesOrReleasesTheAnswer) {
  const struct {
    const char* what;
    int32_t waited;
    bool answered;
    int32_t result;
    bool late_released;
  } kRows[] = {
      {"signalled, answered", MOSRA2::EVENT_SIGNALED, true, 0, false},
      {"signalled, no answer", MOSRA2::EVENT_SIGNALED, false, -1, false},
      {"timed out, late answer", MOSRA2::EVENT_TIMEOUT, true, -1, true},
      {"timed out, no answer", MOSRA2::EVENT_TIMEOUT, false, -1, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const Call call = Begin();
    kvxhost::HostMessage* answer = nullptr;
    if (row.answered) {
      answer = factory.NewMessage();
      table.Deliver(call.packetId, answer);
    }
    ESBMessage* const kUntouched = reinterpret_cast<ESBMessage*>(0x1);
    ESBMessage* out = kUntouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(table.Settle(call, row.waited, &out), row.result);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, row.waited == MOSRA2::EVENT_SIGNALED && !row.answered
                           ? "\nProc[Receive a NULL esbmsg in CallSubService]!\n"
                           : "");
    if (row.result == 0) {
      EXPECT_EQ(out, answer);
      answer->Release();
    } else {
      EXPECT_EQ(out, kUntouched);
    }
    if (answer != nullptr) {
      EXPECT_EQ(answer->releases(), 1);
    }
    EXPECT_EQ(call.slot->reply, nullptr) << "a free slot holds no answer";
    EXPECT_FALSE(Finds(call.packetId));
  }
  EXPECT_EQ(table.Count(), 1);
}

// A collector whose call has ended (another collector of the id settled it
// first) touches nothing, also once the slot belongs to another call: that
// call still gets its own answer.
TEST_F(PendingCallTableTest, AStaleCollectorNeverTakesAnotherCallsAnswer) {
  const Call p = Begin();
  Call first;
  Call second;
  ASSERT_TRUE(table.Find(p.packetId, &first));
  ASSERT_TRUE(table.Find(p.packetId, &second));
  End(first);  // the polling collector ends the call
  const Call q = Begin();
  ASSERT_EQ(q.slot, p.slot) << "the new call reuses the slot";
  kvxhost::HostMessage* answer = factory.NewMessage();
  table.Deliver(q.packetId, answer);
  ASSERT_EQ(table.Wait(second, 0), MOSRA2::EVENT_SIGNALED)
      << "the stale collector sees the new call's signal";
  ESBMessage* const kUntouched = reinterpret_cast<ESBMessage*>(0x1);
  for (int32_t waited : {MOSRA2::EVENT_SIGNALED, MOSRA2::EVENT_TIMEOUT}) {
    ESBMessage* out = kUntouched;
    EXPECT_EQ(table.Settle(second, waited, &out), -1);
    EXPECT_EQ(out, kUntouched);
  }
  EXPECT_EQ(q.slot->reply, answer) << "the answer stays with its call";
  EXPECT_EQ(answer->releases(), 0);
  ESBMessage* out = nullptr;
  EXPECT_EQ(table.Settle(q, MOSRA2::EVENT_SIGNALED, &out), 0);
  EXPECT_EQ(out, answer);
  answer->Release();
}

// A collector of an ended call returns -1 as soon as the call ends, also
// when it waits without a limit: another collector of the same id ends the
// call (a poll), and nothing else happens to the slot. Its slot stays with
// it until it has settled, and is then reused, not replaced.
TEST_F(PendingCallTableTest, AStaleCollectorReturnsOnceItsCallEnds) {
  for (int32_t timeout : {-1, 600000}) {
    SCOPED_TRACE(timeout);
    const Call p = Begin();
    std::promise<void> collected;
    std::future<int32_t> waiter = std::async(std::launch::async, [&] {
      Call mine;
      if (!table.Collect(p.packetId, &mine)) return -2;
      collected.set_value();
      ESBMessage* out = nullptr;
      return table.Settle(mine, table.Wait(mine, timeout), &out);
    });
    collected.get_future().wait();
    Call poller;
    ASSERT_TRUE(table.Collect(p.packetId, &poller));
    ASSERT_EQ(table.Wait(poller, 0), MOSRA2::EVENT_TIMEOUT);
    EXPECT_EQ(table.Settle(poller, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
    // A bound on a failure only: the waiter is woken by the end of its call
    // and by nothing else, so a lost wake-up leaves it asleep.
    const bool woke =
        waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "the stale collector sleeps on";
    if (!woke) p.slot->event.Set();  // let the thread end
    EXPECT_EQ(waiter.get(), -1);
    const Call q = Begin();
    EXPECT_EQ(q.slot, p.slot) << "the collectors gave the slot back";
    EXPECT_EQ(table.Count(), 1);
    End(q);
  }
}

// Stale collectors (1, 2, many) of a call whose own caller ends it while
// they wait without a limit, and two Begins on other threads meanwhile:
// every collector wakes as the call ends; the slot stays with them until the
// last has settled, and then goes to one of the Begins, which waited for it,
// while the other, as only one slot is pinned, makes a slot at once.
TEST(PendingCallTablePinning, StaleCollectorsKeepTheSlotUntilTheLastSettles) {
  for (int collectors : {1, 2, 16}) {
    SCOPED_TRACE(collectors);
    PacketIdCounter ids;
    PendingCallTable table(&ids);
    Call p;
    ASSERT_TRUE(table.Begin(&p));
    std::atomic<int> collected{0};
    std::atomic<int> woken{0};
    std::atomic<int> settling{0};  // collectors that went into Settle
    std::atomic<int> settled{0};
    std::atomic<bool> open{false};  // lets collectors settle, one at a time
    std::atomic<int> may_settle{0};
    std::vector<std::thread> threads;
    std::vector<int32_t> results(static_cast<size_t>(collectors), -2);
    for (int i = 0; i < collectors; ++i) {
      threads.emplace_back([&, i] {
        Call mine;
        if (!table.Collect(p.packetId, &mine)) return;
        collected.fetch_add(1);
        const int32_t waited = table.Wait(mine, -1);
        woken.fetch_add(1);
        while (!open.load() && may_settle.load() <= i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ESBMessage* out = nullptr;
        // Counted before the call: the last Settle hands the slot on, and
        // its Begin may look before this thread runs again.
        settling.fetch_add(1);
        results[static_cast<size_t>(i)] = table.Settle(mine, waited, &out);
        settled.fetch_add(1);
      });
    }
    ASSERT_TRUE(kvxtest::WaitUntil([&] {
      return collected.load() == collectors &&
             MOSRA2::CEventTestHooks::HasParkedWaiter(p.slot->event);
    }));
    // The call's own caller ends it, unanswered.
    EXPECT_EQ(table.Settle(p, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
    Call begun[2];
    std::atomic<int> settling_before[2] = {{-1}, {-1}};
    std::atomic<int> began{0};
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k] {
        if (!table.Begin(&begun[k])) return;
        settling_before[k].store(settling.load());
        began.fetch_add(1);
      });
    }
    const bool all_woke =
        kvxtest::WaitUntil([&] { return woken.load() == collectors; });
    EXPECT_TRUE(all_woke) << woken.load() << " of " << collectors
                          << " collectors woke as their call ended";
    EXPECT_TRUE(kvxtest::WaitUntil([&] { return began.load() >= 1; }))
        << "no Begin made a slot while one slot was pinned";
    // What a broken table would do at once (a Begin taking the pinned slot,
    // or both waiting), given a moment to show.
    EXPECT_FALSE(kvxtest::WaitUntil([&] { return began.load() != 1; },
                                    std::chrono::milliseconds(100)))
        << "a second Begin returned while the collectors held the slot";
    for (int i = 0; i + 1 < collectors; ++i) {
      may_settle.store(i + 1);
      ASSERT_TRUE(kvxtest::WaitUntil([&] { return settled.load() == i + 1; }));
      EXPECT_EQ(began.load(), 1) << "the slot was given back with "
                                 << collectors - i - 1 << " collectors left";
    }
    if (!all_woke) p.slot->event.Set();  // let the collectors end
    open.store(true);
    // (A Begin never woken would hold up the joins for ever: stop here.)
    ASSERT_TRUE(kvxtest::WaitUntil([&] { return began.load() == 2; }))
        << "the waiting Begin was not handed the slot";
    for (std::thread& t : threads) t.join();
    for (int32_t result : results) EXPECT_EQ(result, -1);
    // One Begin made a slot without waiting; the other took the collectors'
    // slot, once the last of them was in its Settle (the in-loop checks
    // above show it was not handed over before).
    const int late = begun[0].slot == p.slot ? 0 : 1;
    EXPECT_EQ(begun[late].slot, p.slot);
    EXPECT_NE(begun[1 - late].slot, p.slot);
    EXPECT_EQ(settling_before[late].load(), collectors);
    EXPECT_LT(settling_before[1 - late].load(), collectors);
    EXPECT_EQ(table.Count(), 2);
    for (const Call& call : begun) {
      table.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
    }
  }
}

// The CPU time the thread has used, read from another thread.
std::chrono::nanoseconds CpuTimeOf(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
    ADD_FAILURE() << "no CPU clock for the thread";
    return std::chrono::nanoseconds(0);
  }
  timespec ts;
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A Begin waiting for a pinned slot sleeps: while the stale collector is
// held, the waiting thread's own CPU clock stands nearly still against the
// wall clock. The bound is generous (a tenth), since a spinning wait uses
// the whole of a core, or on a loaded machine its share of one.
TEST(PendingCallTablePinning, ABeginWaitingForAPinnedSlotUsesNoCpu) {
  PacketIdCounter ids;
  PendingCallTable table(&ids);
  Call p;
  ASSERT_TRUE(table.Begin(&p));
  Call stale;
  ASSERT_TRUE(table.Collect(p.packetId, &stale));
  EXPECT_EQ(table.Settle(p, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
  std::atomic<bool> starting{false};
  std::atomic<bool> began{false};
  Call waiter;
  std::thread thread([&] {
    starting.store(true);
    began.store(table.Begin(&waiter));
  });
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return starting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
  const auto cpu_before = CpuTimeOf(thread);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const int64_t cpu_ns = (CpuTimeOf(thread) - cpu_before).count();
  const int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - wall_before)
                              .count();
  EXPECT_FALSE(began.load()) << "the Begin did not wait for the pinned slot";
  EXPECT_LT(cpu_ns * 10, wall_ns)
      << "CPU " << cpu_ns << " ns in " << wall_ns << " ns of waiting";
  // The collector, woken long ago, settles: the Begin gets its slot.
  EXPECT_EQ(table.Wait(stale, 0), MOSRA2::EVENT_SIGNALED);
  EXPECT_EQ(table.Settle(stale, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return began.load(); }))
      << "the waiting Begin was not handed the slot";
  thread.join();
  EXPECT_EQ(waiter.slot, p.slot);
  EXPECT_EQ(table.Count(), 1);
  table.Settle(waiter, MOSRA2::EVENT_TIMEOUT, nullptr);
}

// A call counts at most kMaxCollectors: the 65,535th is accepted, the
// 65,536th and after are refused. The call's end leaves the slot with
// them, and the last of them to settle gives it back.
TEST(PendingCallTableCollectors, AtMostTheLimitCollectOneCall) {
  static_assert(PendingCallTable::kMaxCollectors == 65535, "16 bits");
  PacketIdCounter ids;
  PendingCallTable table(&ids);
  Call p;
  ASSERT_TRUE(table.Begin(&p));
  std::vector<Call> handles(PendingCallTable::kMaxCollectors);
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(table.Collect(p.packetId, &handles[i])) << "collector " << i + 1;
  }
  Call refused;
  // (A refusal missed leaves the count wrong, and a Begin below would wait
  // for the slot for ever: stop here.)
  ASSERT_FALSE(table.Collect(p.packetId, &refused)) << "collector 65,536";
  ASSERT_FALSE(table.Collect(p.packetId, &refused)) << "collector 65,537";
  // The call's caller ends it; its collectors settle, the last gives the
  // slot back.
  EXPECT_EQ(table.Settle(p, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
  ESBMessage* out = nullptr;
  for (const Call& handle : handles) {
    ASSERT_EQ(table.Settle(handle, MOSRA2::EVENT_SIGNALED, &out), -1);
  }
  EXPECT_EQ(out, nullptr);
  Call again;
  ASSERT_TRUE(table.Begin(&again));
  EXPECT_EQ(again.slot, p.slot);
  EXPECT_EQ(table.Count(), 1);
  table.Settle(again, MOSRA2::EVENT_TIMEOUT, nullptr);
}

// An ESBMessage whose Release runs a hook first: host code that runs inside
// the table's Settle.
class HookedMessage final : public ESBMessage {
 public:
  explicit HookedMessage(std::function<void()> hook) : hook_(std::move(hook)) {}
  int32_t Release() override {
    hook_();
    ++releases_;
    return 0;
  }
  ESBItem* GetItem(int32_t) override { return nullptr; }
  int32_t Prepare(int32_t, int32_t) override { return 0; }
  int releases() const { return releases_; }

 private:
  std::function<void()> hook_;
  int releases_ = 0;
};

// Settle releases an answer that came late; when its release starts another
// call, that call finds the first call's slot free and no slot is made:
// never more slots than calls pending at once (one).
TEST_F(PendingCallTableTest, ACallStartedInsideSettleReusesTheSlot) {
  const Call first = Begin();
  Call nested;
  bool began = false;
  int32_t count_inside = 0;
  HookedMessage late([&] {
    began = table.Begin(&nested);
    count_inside = table.Count();
  });
  table.Deliver(first.packetId, &late);
  EXPECT_EQ(table.Settle(first, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
  EXPECT_EQ(late.releases(), 1);
  ASSERT_TRUE(began);
  EXPECT_EQ(nested.slot, first.slot);
  EXPECT_EQ(count_inside, 1);
  EXPECT_NE(nested.packetId, first.packetId);
  End(nested);
  EXPECT_EQ(table.Count(), 1);
}

// A handle of an ended call never names a later call of its slot, however
// far the slot's ticket has run: a turn of 32 bits does not bring it back,
// and when a turn of the whole ticket does, the id tells them apart. The
// later call's id runs over a thousand values, so that some of them share
// the index chain of the stale id, where a ticket matched without its id
// would find the slot filed.
TEST_F(PendingCallTableTest, ATicketNearItsEndNeverNamesAnotherCall) {
  const struct {
    const char* what;
    uint64_t start;
    int32_t first_id;  // 0: the stale call's own id
    int32_t last_id;
  } kRows[] = {
      {"past 2^32, the same id", (uint64_t{1} << 32) - 1, 0, 0},
      {"round 2^64, another id", std::numeric_limits<uint64_t>::max(), 2, 1025},
  };
  for (const auto& row : kRows) {
    for (int32_t live_id = row.first_id; live_id <= row.last_id; ++live_id) {
      SCOPED_TRACE(testing::Message() << row.what << ", id " << live_id);
      PacketIdCounter row_ids;
      PendingCallTable fresh(&row_ids);
      Call stale;
      ASSERT_TRUE(fresh.Begin(&stale));
      ASSERT_EQ(stale.ticket, 0u);
      fresh.Settle(stale, MOSRA2::EVENT_TIMEOUT, nullptr);
      PendingCallTable::SetTicket(stale.slot, row.start);
      Call through;
      ASSERT_TRUE(fresh.Begin(&through));
      ASSERT_EQ(through.slot, stale.slot);
      fresh.Settle(through, MOSRA2::EVENT_TIMEOUT, nullptr);
      const int32_t id = live_id == 0 ? stale.packetId : live_id;
      row_ids.SetLast(id - 1);
      Call live;
      ASSERT_TRUE(fresh.Begin(&live));
      ASSERT_EQ(live.slot, stale.slot);
      ASSERT_EQ(live.ticket, row.start + 1);
      ASSERT_EQ(live.packetId, id);
      kvxhost::HostMessage* answer = factory.NewMessage();
      fresh.Deliver(live.packetId, answer);
      ESBMessage* const kUntouched = reinterpret_cast<ESBMessage*>(0x1);
      for (int32_t waited : {MOSRA2::EVENT_SIGNALED, MOSRA2::EVENT_TIMEOUT}) {
        ESBMessage* out = kUntouched;
        EXPECT_EQ(fresh.Settle(stale, waited, &out), -1);
        EXPECT_EQ(out, kUntouched);
      }
      EXPECT_EQ(answer->releases(), 0);
      Call found;
      ASSERT_TRUE(fresh.Find(live.packetId, &found)) << "still filed";
      EXPECT_EQ(found.slot, live.slot);
      ESBMessage* out = nullptr;
      EXPECT_EQ(fresh.Settle(live, MOSRA2::EVENT_SIGNALED, &out), 0);
      EXPECT_EQ(out, answer);
      if (out != nullptr) out->Release();
      EXPECT_EQ(fresh.Count(), 1);
      if (HasFailure()) return;  // one failing id says it
    }
  }
}

// The counter's turn: an id a call still holds is skipped, and the call
// keeps pairing with its own answers only.
TEST_F(PendingCallTableTest, WraparoundSkipsIdsStillHeld) {
  const Call old1 = Begin();  // id 1, never collected
  const Call old2 = Begin();  // id 2, never collected
  ASSERT_EQ(old2.packetId, 2);
  ids.SetLast(kMaxId - 1);
  const Call top = Begin();
  EXPECT_EQ(top.packetId, kMaxId);
  const Call next = Begin();
  EXPECT_EQ(next.packetId, 3) << "1 and 2 are still held";
  EXPECT_EQ(ids.Last(), 3);
  End(next);
  // Once the old call ends, its id is handed out again.
  End(old1);
  ids.SetLast(kMaxId);
  const Call reissued = Begin();
  EXPECT_EQ(reissued.packetId, 1);
  kvxhost::HostMessage* answer = factory.NewMessage();
  table.Deliver(2, answer);
  EXPECT_EQ(old2.slot->reply, answer);
  EXPECT_EQ(reissued.slot->reply, nullptr);
  End(old2);
  End(top);
  End(reissued);
  EXPECT_EQ(answer->releases(), 1);
}

TEST_F(PendingCallTableTest, EightThreadsGetEightDistinctSlotsThenReuseThem) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<Call> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        table.Begin(&got[static_cast<size_t>(i)]);
      });
    }
    for (auto& t : threads) t.join();
    std::set<PendingCall*> slots;
    std::set<int32_t> call_ids;
    for (const Call& c : got) {
      slots.insert(c.slot);
      call_ids.insert(c.packetId);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(slots.count(nullptr), 0u);
    EXPECT_EQ(call_ids.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(table.Count(), kThreads) << "round " << round;
    for (const Call& c : got) End(c);
  }
}

// Random operations on one thread, held to a model of the calls in flight:
// every Find, Deliver and Settle answers what the model says, and the table
// holds exactly as many slots as the peak of calls in flight.
TEST_F(PendingCallTableTest, MatchesAModelOverRandomOperations) {
  struct Pending {
    Call call;
    kvxhost::HostMessage* reply;
  };
  std::map<int32_t, Pending> model;
  std::mt19937 random(20240607);
  auto pick = [&random](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  size_t peak = 0;
  for (int step = 0; step < 30000; ++step) {
    const bool growing = (step / 3000) % 2 == 0;
    const int op = pick(100);
    if (op < (growing ? 40 : 15)) {
      Call call;
      ASSERT_TRUE(table.Begin(&call));
      ASSERT_EQ(model.count(call.packetId), 0u) << step;
      for (const auto& [id, p] : model) ASSERT_NE(p.call.slot, call.slot);
      model[call.packetId] = {call, nullptr};
      peak = std::max(peak, model.size());
    } else if (op < 60) {
      // An answer for a call in flight, or for an id none holds.
      int32_t id = static_cast<int32_t>(ids.Last()) + 1 + pick(5);
      if (!model.empty() && pick(4) != 0) {
        auto it = model.begin();
        std::advance(it, pick(static_cast<int>(model.size())));
        id = it->first;
      }
      kvxhost::HostMessage* answer = factory.NewMessage();
      table.Deliver(id, answer);
      auto it = model.find(id);
      if (it == model.end()) {
        ASSERT_EQ(answer->releases(), 1) << step;
      } else {
        if (it->second.reply != nullptr) {
          ASSERT_EQ(it->second.reply->releases(), 1) << step;
        }
        it->second.reply = answer;
      }
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, pick(static_cast<int>(model.size())));
      Call found;
      ASSERT_TRUE(table.Find(it->first, &found)) << step;
      ASSERT_EQ(found.slot, it->second.call.slot) << step;
      ASSERT_EQ(found.ticket, it->second.call.ticket) << step;
      const bool signalled =
          table.Wait(found, 0) == MOSRA2::EVENT_SIGNALED;
      ASSERT_EQ(signalled, it->second.reply != nullptr) << step;
      if (signalled) {
        ESBMessage* out = nullptr;
        ASSERT_EQ(table.Settle(found, MOSRA2::EVENT_SIGNALED, &out), 0);
        ASSERT_EQ(out, it->second.reply) << step;
        out->Release();
      } else {
        ASSERT_EQ(table.Settle(found, MOSRA2::EVENT_TIMEOUT, nullptr), -1);
      }
      ASSERT_FALSE(Finds(it->first)) << step;
      model.erase(it);
    }
    ASSERT_EQ(table.Count(), static_cast<int32_t>(peak)) << step;
  }
  for (auto& [id, p] : model) End(p.call);
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

TEST_F(PendingCallTableTest, NothingIsAllocatedOnceTheTableHoldsItsPeak) {
  std::vector<Call> calls(1000);
  for (Call& call : calls) ASSERT_TRUE(table.Begin(&call));
  for (Call& call : calls) End(call);
  std::vector<kvxhost::HostMessage*> answers;
  for (size_t i = 0; i < calls.size(); ++i) answers.push_back(factory.NewMessage());
  kvxtest::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {
    for (Call& call : calls) ASSERT_TRUE(table.Begin(&call));
    for (size_t i = 0; i < calls.size(); ++i) {
      table.Deliver(calls[i].packetId, answers[i]);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      Call found;
      ASSERT_TRUE(table.Find(calls[i].packetId, &found));
      ASSERT_EQ(found.slot, calls[i].slot);
      ESBMessage* out = nullptr;
      ASSERT_EQ(table.Settle(found, MOSRA2::EVENT_SIGNALED, &out), 0);
      ASSERT_EQ(out, answers[i]);
    }
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(table.Count(), 1000);
  for (kvxhost::HostMessage* answer : answers) answer->Release();
}

// Every allocation of every Begin that makes a slot fails once in turn,
// across the sizes at which the index grows, and leaves the table unchanged
// with no id drawn.
TEST(PendingCallTableAllocation, FailedGrowthLeavesTheTableUnchanged) {
  PacketIdCounter ids;
  PendingCallTable table(&ids);
  std::vector<Call> calls;
  int failed_begins = 0;
  for (int i = 0; i < 1100; ++i) {
    Call call;
    for (int n = 1;; ++n) {
      kvxtest::FailNthAllocation(n);
      const int32_t last_id = ids.Last();
      const bool began = table.Begin(&call);
      const bool injected = kvxtest::FailureInjected();
      kvxtest::FailNthAllocation(0);
      if (!injected) {
        ASSERT_TRUE(began);
        break;
      }
      ASSERT_FALSE(began) << "call " << i << " allocation " << n;
      ++failed_begins;
      ASSERT_EQ(table.Count(), i) << "call " << i << " allocation " << n;
      ASSERT_EQ(table.Last(), calls.empty() ? nullptr : calls.back().slot);
      ASSERT_EQ(ids.Last(), last_id) << "no id drawn";
    }
    calls.push_back(call);
  }
  // Each new slot (its event is part of it); and at 1025 slots the index
  // outgrows the stripes' own lines, a bucket array for each of its 256
  // stripes.
  EXPECT_EQ(failed_begins, 1100 + 256);
  std::set<int32_t> seen;
  for (const Call& call : calls) {
    Call found;
    ASSERT_TRUE(table.Find(call.packetId, &found)) << call.packetId;
    EXPECT_EQ(found.slot, call.slot);
    seen.insert(call.packetId);
  }
  EXPECT_EQ(seen.size(), calls.size());
  EXPECT_EQ(table.Count(), static_cast<int32_t>(calls.size()));
  for (const Call& call : calls) {
    table.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
  }
}

TEST(PendingCallTableAllocation, EachFailedAllocationLeavesTheTableUsable) {
  PacketIdCounter ids;
  PendingCallTable table(&ids);
  // One allocation makes a slot (its event is part of it).
  for (int n = 1; n <= 1; ++n) {
    Call call;
    kvxtest::FailNthAllocation(n);
    EXPECT_FALSE(table.Begin(&call)) << "allocation " << n;
    ASSERT_TRUE(kvxtest::FailureInjected()) << "allocation " << n;
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.First(), nullptr);
    EXPECT_EQ(ids.Last(), 0);
  }
  kvxtest::FailNthAllocation(0);
  Call call;
  EXPECT_TRUE(table.Begin(&call));
  EXPECT_EQ(table.Count(), 1);
  table.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
}

TEST(PendingCallTableDestruction, ReleasesEachHeldAnswerOnce) {
  kvxhost::HostMsgFactory factory;
  {
    PacketIdCounter ids;
    PendingCallTable table(&ids);
    Call a, b, c, d;
    ASSERT_TRUE(table.Begin(&a));
    ASSERT_TRUE(table.Begin(&b));
    ASSERT_TRUE(table.Begin(&c));  // in flight, no answer
    ASSERT_TRUE(table.Begin(&d));
    table.Settle(d, MOSRA2::EVENT_TIMEOUT, nullptr);  // ended, no answer
    table.Deliver(a.packetId, factory.NewMessage());
    table.Deliver(b.packetId, factory.NewMessage());
    EXPECT_EQ(factory.alive(), 2);
  }
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

}  // namespace
}  // namespace commagent
