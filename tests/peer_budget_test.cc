// The per-peer budget and its route table: refusals by reason, the fair
// share past a total, the ceiling, and entries that go with their last
// charge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/zmq/peer_budget.h"

namespace {

using kvxhost::BudgetVerdict;
using kvxhost::PeerBudget;

class PeerBudgetTest : public ::testing::Test {
 protected:
  // Counts the tenants alive: the route table's entries.
  struct Tenant : kvxhost::PeerTenant {
    explicit Tenant(int* alive) : alive_(alive) { ++*alive_; }
    ~Tenant() override { --*alive_; }
    int* alive_;
  };
  static kvxhost::PeerBudgetLimits Limits() {
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = 3;
    l.peer_bytes = 1000;
    l.total_messages = 5;
    l.total_bytes = 1500;
    return l;
  }
  int alive_ = 0;
  PeerBudget budget_{Limits(), [this](PeerBudget::Peer*) {
                       return std::make_unique<Tenant>(&alive_);
                     }};
};

TEST_F(PeerBudgetTest, RefusesByTheFirstLimitReachedAndCountsWhy) {
  struct Step {
    const char* peer;
    int64_t bytes;
    BudgetVerdict want;
  };
  // Past a total (1500 bytes, 5 messages) only a peer below its fair share
  // (the total over the peers in flight) is admitted.
  const Step steps[] = {
      {"a", 400, BudgetVerdict::kAdmitted},
      {"a", 400, BudgetVerdict::kAdmitted},
      {"a", 400, BudgetVerdict::kPeerBytes},      // 1200 > 1000
      {"a", 100, BudgetVerdict::kAdmitted},
      {"a", 1, BudgetVerdict::kPeerMessages},     // 3 in flight
      {"b", 800, BudgetVerdict::kAdmitted},       // past 1500, b held 0
      {"b", 50, BudgetVerdict::kTotalBytes},      // b holds 800 >= 1500 / 2
      {"c", 100, BudgetVerdict::kAdmitted},       // past 1500, c held 0
      {"d", 1, BudgetVerdict::kAdmitted},         // 6th message, d held 0
      {"c", 1, BudgetVerdict::kAdmitted},         // c holds 1 < 5 / 4
      {"c", 1, BudgetVerdict::kTotalMessages},    // c holds 2 >= 5 / 4
  };
  for (const Step& s : steps) {
    BudgetVerdict v = BudgetVerdict::kCount;
    PeerBudget::Peer* p = budget_.Charge(s.peer, "", s.bytes, &v);
    EXPECT_EQ(v, s.want) << s.peer << " " << s.bytes;
    EXPECT_EQ(p != nullptr, s.want == BudgetVerdict::kAdmitted);
  }
  const kvxhost::PeerBudgetCounters c = budget_.counters();
  EXPECT_EQ(c.refused_total, 4);
  for (BudgetVerdict r :
       {BudgetVerdict::kPeerBytes, BudgetVerdict::kPeerMessages,
        BudgetVerdict::kTotalBytes, BudgetVerdict::kTotalMessages}) {
    EXPECT_EQ(c.refused[static_cast<size_t>(r)], 1) << BudgetVerdictName(r);
  }
  EXPECT_EQ(c.admitted_past_total, 4);
  EXPECT_EQ(c.messages, 7);
  EXPECT_EQ(c.bytes, 1802);
  EXPECT_EQ(c.peers, 4);
  EXPECT_EQ(alive_, 4);
}

// Heavy peers at their own budget fill a total between them; what a light
// peer and the heavy ones may still add, byte by byte and message by
// message.
TEST(PeerBudgetFairShareTest, HeavyPeersFillingATotalShutOutNoLightPeer) {
  struct Row {
    const char* what;
    bool bytes;  // the total in question: bytes, or else messages
  };
  const Row rows[] = {{"bytes", true}, {"messages", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Four heavy peers at 10 units each fill the total of 40 units; each
    // may hold 12. A unit is a charge of 10 bytes in the bytes row, one
    // message (of 1 byte) in the other; the other total is ample.
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = row.bytes ? 1000 : 12;
    l.peer_bytes = row.bytes ? 120 : 1 << 20;
    l.total_messages = row.bytes ? 1 << 20 : 40;
    l.total_bytes = row.bytes ? 400 : 1 << 30;
    PeerBudget budget(l, nullptr);
    const int64_t unit = row.bytes ? 10 : 1;
    const BudgetVerdict total_reason =
        row.bytes ? BudgetVerdict::kTotalBytes : BudgetVerdict::kTotalMessages;
    auto charge = [&](const std::string& id) {
      BudgetVerdict v = BudgetVerdict::kCount;
      PeerBudget::Peer* p = budget.Charge(id, "", unit, &v);
      EXPECT_EQ(p != nullptr, v == BudgetVerdict::kAdmitted);
      return v;
    };
    for (int h = 0; h < 4; ++h) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(charge("heavy" + std::to_string(h)),
                  BudgetVerdict::kAdmitted);
      }
    }
    // The total is full. With 5 peers in flight the fair share is 8: the
    // heavy ones hold 10, within their own budget of 12, and are refused;
    // the light one is admitted until it holds 8.
    EXPECT_EQ(charge("heavy0"), total_reason);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(charge("light"), BudgetVerdict::kAdmitted) << i;
    }
    EXPECT_EQ(charge("light"), total_reason);  // holds 8 = 40 / 5
    EXPECT_EQ(charge("heavy3"), total_reason);
    // A sixth peer lowers the share to 6.67: the light one, at 8, is over
    // it now; the newcomer is admitted until it holds 7.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(charge("late"), BudgetVerdict::kAdmitted) << i;
    }
    EXPECT_EQ(charge("late"), total_reason);
    EXPECT_EQ(charge("light"), total_reason);
    const kvxhost::PeerBudgetCounters c = budget.counters();
    EXPECT_EQ(row.bytes ? c.bytes : c.messages, (40 + 8 + 7) * unit);
    EXPECT_EQ(c.admitted_past_total, 8 + 7);
    EXPECT_EQ(c.refused[static_cast<size_t>(total_reason)], 5);
    EXPECT_EQ(c.refused_total, 5);
  }
}

// Peers arrive one by one and each takes its fair share past the total;
// the share shrinks with every arrival, but what the earlier ones took
// stays, so only the line (twice the total less the reserve) holds what
// the heavy ones take. Each later newcomer takes charges of the reserve
// while it is light, and only once the reserve is spent is one refused,
// at the ceiling of twice the total. Then the peers drain and come back in a shuffled order; the
// bound holds at every step.
TEST(PeerBudgetFairShareTest, NeverHoldsMoreThanTwiceATotal) {
  struct Row {
    const char* what;
    bool bytes;
  };
  const Row rows[] = {{"bytes", true}, {"messages", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = row.bytes ? 100000 : 100;
    l.peer_bytes = row.bytes ? 1000 : 1 << 30;
    l.total_messages = row.bytes ? 1 << 20 : 400;
    l.total_bytes = row.bytes ? 4000 : 1 << 30;
    const int64_t total = row.bytes ? l.total_bytes : l.total_messages;
    PeerBudget budget(l, nullptr);
    const BudgetVerdict total_reason =
        row.bytes ? BudgetVerdict::kTotalBytes : BudgetVerdict::kTotalMessages;
    const int64_t unit = row.bytes ? 10 : 1;  // bytes of one charge
    auto held = [&]() {
      const kvxhost::PeerBudgetCounters c = budget.counters();
      return row.bytes ? c.bytes : c.messages;
    };
    struct Held {
      PeerBudget::Peer* peer = nullptr;
      int charges = 0;
    };
    const int kPeers = 120;  // more than the reserve has charges for
    std::vector<Held> peers(kPeers);
    // Charges peer k until it is refused; returns the verdict.
    auto fill = [&](int k) {
      BudgetVerdict v = BudgetVerdict::kAdmitted;
      for (;;) {
        PeerBudget::Peer* p = budget.Charge("p" + std::to_string(k), "", unit, &v);
        if (p == nullptr) return v;
        peers[k].peer = p;
        ++peers[k].charges;
        EXPECT_LE(held(), 2 * total);
      }
    };
    const int64_t reserve = PeerBudget::Reserve(static_cast<int>(total));
    int newcomers_refused = 0;
    for (int k = 0; k < kPeers; ++k) {
      const BudgetVerdict v = fill(k);
      if (k >= 4) {
        EXPECT_EQ(v, total_reason) << k;
      }
      // A newcomer holds nothing: only a spent reserve refuses it, at the
      // ceiling itself.
      if (peers[k].charges == 0) {
        ++newcomers_refused;
        EXPECT_GT(held() + unit, 2 * total) << k;
      }
      // A heavy one stopped at the line; a light one took fewer than
      // kReserveDepth charges of the reserve.
      EXPECT_LE(held(),
                2 * total - reserve + (k + 1) * PeerBudget::kReserveDepth * unit);
    }
    // The ceiling was reached, to within one charge, and not passed.
    const kvxhost::PeerBudgetCounters c = budget.counters();
    const int64_t peak = row.bytes ? c.peak_bytes : c.peak_messages;
    EXPECT_LE(peak, 2 * total);
    EXPECT_GT(peak, 2 * total - (row.bytes ? unit : 1));
    EXPECT_GT(newcomers_refused, 0);
    EXPECT_EQ(c.admitted_from_reserve, reserve / unit);
    EXPECT_EQ(kPeers - newcomers_refused,
              static_cast<int>(c.accounts.load()));
    EXPECT_GT(c.admitted_past_total, 0);
    // Drain and refill in a shuffled order (a fixed one: stride 7 of 40).
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) {
        const int k = (i * 7 + round) % 40;
        for (; peers[k].charges > 0; --peers[k].charges) {
          budget.Refund(peers[k].peer, unit);
        }
        fill((k + 13) % 40);
        fill(k);
        EXPECT_LE(held(), 2 * total);
      }
    }
    for (Held& h : peers) {
      for (; h.charges > 0; --h.charges) budget.Refund(h.peer, unit);
    }
    const kvxhost::PeerBudgetCounters end = budget.counters();
    EXPECT_EQ(end.messages, 0);
    EXPECT_EQ(end.bytes, 0);
    EXPECT_EQ(end.peers, 0);
    EXPECT_LE(row.bytes ? end.peak_bytes : end.peak_messages, 2 * total);
  }
}

// One key's routes share one account: its limits count them together,
// the fair share counts the key once, and another key is untouched. Each
// route goes with its own last refund, the account with its last route.
TEST(PeerBudgetAccountTest, OneKeysConnectionsShareOneBudget) {
  kvxhost::PeerBudgetLimits l;
  l.peer_messages = 10;
  l.peer_bytes = 1 << 20;
  l.total_messages = 1000;
  l.total_bytes = 1 << 30;
  PeerBudget budget(l, nullptr);
  BudgetVerdict v = BudgetVerdict::kCount;
  std::vector<PeerBudget::Peer*> held;
  // 32 connections of key K: ten messages between them, not ten each.
  int admitted = 0;
  for (int route = 0; route < 32; ++route) {
    PeerBudget::Peer* p =
        budget.Charge("route" + std::to_string(route), "K", 1, &v);
    if (p != nullptr) {
      ++admitted;
      held.push_back(p);
    } else {
      EXPECT_EQ(v, BudgetVerdict::kPeerMessages) << route;
    }
  }
  EXPECT_EQ(admitted, 10);
  // Keyless routes and another key each have a budget of their own.
  for (const char* key : {"", "L"}) {
    for (int i = 0; i < 10; ++i) {
      PeerBudget::Peer* p =
          budget.Charge(std::string("other-") + key, key, 1, &v);
      ASSERT_NE(p, nullptr) << key << " " << i;
      held.push_back(p);
    }
    EXPECT_EQ(budget.Charge(std::string("other-") + key, key, 1, &v),
              nullptr);
  }
  kvxhost::PeerBudgetCounters c = budget.counters();
  EXPECT_EQ(c.accounts, 3);
  EXPECT_EQ(c.peers, 12);
  // A route keeps its first account: a later key on it changes nothing.
  EXPECT_EQ(budget.Charge("route0", "L", 1, &v), nullptr);
  EXPECT_EQ(v, BudgetVerdict::kPeerMessages);
  // K's first route drains: one of K's charges is free again, on any of
  // its routes.
  budget.Refund(held[0], 1);
  EXPECT_EQ(budget.counters().peers, 11);
  PeerBudget::Peer* again = budget.Charge("route31", "K", 1, &v);
  ASSERT_NE(again, nullptr);
  held[0] = again;
  for (PeerBudget::Peer* p : held) budget.Refund(p, 1);
  c = budget.counters();
  EXPECT_EQ(c.accounts, 0);
  EXPECT_EQ(c.peers, 0);
  EXPECT_EQ(c.messages, 0);
}

// Hogs that never let go take the service to their line; then every
// newcomer and a reader with a few calls in flight (light accounts) are
// admitted from the reserve, for every call, while the hogs and a reader
// with kReserveDepth calls in flight (heavy) are refused. The reserve is
// spent only by light accounts, fewer than kReserveDepth charges each.
TEST(PeerBudgetAccountTest, AReaderIsAdmittedBesideHogsAtTheirLine) {
  kvxhost::PeerBudgetLimits l;
  l.peer_messages = 1000;
  l.peer_bytes = 1 << 30;
  l.total_messages = 2400;  // reserve 600, line 4200, ceiling 4800
  l.total_bytes = 1 << 30;
  PeerBudget budget(l, nullptr);
  BudgetVerdict v = BudgetVerdict::kCount;
  const int64_t depth = PeerBudget::kReserveDepth;
  std::vector<PeerBudget::Peer*> hogs;
  for (int h = 0; h < 32; ++h) {
    const std::string id = "hog" + std::to_string(h);
    for (;;) {
      PeerBudget::Peer* p = budget.Charge(id, "", 1, &v);
      if (p == nullptr) break;
      hogs.push_back(p);
    }
  }
  const int64_t line = PeerBudget::Ceiling(2400) - PeerBudget::Reserve(2400);
  const int64_t after_hogs = budget.counters().messages;
  EXPECT_GE(after_hogs, line);
  EXPECT_LT(after_hogs, line + 32 * depth);
  for (int h = 0; h < 32; ++h) {
    EXPECT_EQ(budget.Charge("hog" + std::to_string(h), "", 1, &v), nullptr);
  }
  // 1000 rounds of a reader with up to depth - 1 calls in flight, each
  // refunded: all admitted. With depth in flight it is heavy: refused.
  for (int round = 0; round < 1000; ++round) {
    std::vector<PeerBudget::Peer*> calls;
    for (int64_t c = 0; c < depth - 1; ++c) {
      PeerBudget::Peer* p = budget.Charge("reader", "R", 1, &v);
      ASSERT_NE(p, nullptr) << round << " " << c;
      calls.push_back(p);
    }
    if (round == 0) {
      calls.push_back(budget.Charge("reader-2", "R", 1, &v));
      ASSERT_NE(calls.back(), nullptr);
      EXPECT_EQ(budget.Charge("reader-3", "R", 1, &v), nullptr);
      EXPECT_EQ(v, BudgetVerdict::kTotalMessages);
    }
    for (PeerBudget::Peer* p : calls) budget.Refund(p, 1);
  }
  // Newcomers that keep one charge each: admitted until the reserve is
  // spent, never past the ceiling.
  int newcomers = 0;
  std::vector<PeerBudget::Peer*> kept;
  for (int n = 0; n < 1000; ++n) {
    PeerBudget::Peer* p = budget.Charge("new" + std::to_string(n), "", 1, &v);
    if (p == nullptr) break;
    kept.push_back(p);
    ++newcomers;
  }
  const kvxhost::PeerBudgetCounters c = budget.counters();
  EXPECT_EQ(c.messages, PeerBudget::Ceiling(2400));
  EXPECT_EQ(newcomers, PeerBudget::Ceiling(2400) - after_hogs);
  EXPECT_GE(c.admitted_from_reserve, 1000 * (depth - 1));
  for (PeerBudget::Peer* p : hogs) budget.Refund(p, 1);
  for (PeerBudget::Peer* p : kept) budget.Refund(p, 1);
  EXPECT_EQ(budget.counters().accounts, 0);
}

// A charge's life in the budget: parked by packet id while its request
// waits, taken over by its answer at the answer's size, or ended unanswered;
// the books come back to zero whatever the order, and ids may repeat.
TEST_F(PeerBudgetTest, ParkedChargesPassToTheirAnswersOrEndUnanswered) {
  BudgetVerdict v;
  PeerBudget::Peer* a = budget_.Charge("a", "", 100, &v);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(budget_.Charge("a", "", 300, &v), a);
  ASSERT_EQ(budget_.Charge("a", "", 50, &v), a);
  budget_.Park(a, 7, 100);
  budget_.Park(a, 7, 300);  // the same id twice
  budget_.Park(a, 9, 50);
  EXPECT_EQ(budget_.counters().bytes, 450);
  // An answer of 40 bytes to id 7 takes one of the two over.
  EXPECT_TRUE(budget_.ToAnswer(a, 7, 40));
  const int64_t after_answer = budget_.counters().bytes;
  EXPECT_TRUE(after_answer == 450 - 100 + 40 || after_answer == 450 - 300 + 40)
      << after_answer;
  // Id 9's request got no answer: its 50 bytes end with it.
  budget_.RefundParked(a, 9, 50);
  EXPECT_EQ(budget_.counters().bytes, after_answer - 50);
  EXPECT_EQ(budget_.counters().messages, 2);
  // No parked charge of id 8: the books were wrong, the answer is charged
  // on top, and nothing else changes.
  EXPECT_FALSE(budget_.ToAnswer(a, 8, 10));
  EXPECT_EQ(budget_.counters().bytes, after_answer - 50 + 10);
  budget_.Adjust(a, -10);
  // The other id-7 request ends unanswered (any size), the answer is freed.
  budget_.RefundParked(a, 7);
  budget_.Refund(a, 40);
  const kvxhost::PeerBudgetCounters c = budget_.counters();
  EXPECT_EQ(c.messages, 0);
  EXPECT_EQ(c.bytes, 0);
  EXPECT_EQ(c.peers, 0);
  EXPECT_EQ(alive_, 0);
}

TEST_F(PeerBudgetTest, ForgetsAPeerWithTheLastRefundAndUnblocksIt) {
  BudgetVerdict v;
  PeerBudget::Peer* a = budget_.Charge("a", "", 100, &v);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(budget_.Charge("a", "", 100, &v), a);
  budget_.Adjust(a, 50);  // a request became a larger answer
  budget_.Block("a");
  EXPECT_EQ(budget_.Charge("a", "", 1, &v), nullptr);
  EXPECT_EQ(v, BudgetVerdict::kBlocked);
  budget_.Refund(a, 150);
  EXPECT_EQ(budget_.counters().peers, 1);
  EXPECT_EQ(alive_, 1);
  budget_.Refund(a, 100);
  const kvxhost::PeerBudgetCounters c = budget_.counters();
  EXPECT_EQ(c.peers, 0);
  EXPECT_EQ(c.messages, 0);
  EXPECT_EQ(c.bytes, 0);
  EXPECT_EQ(alive_, 0);  // the route went with the entry
  // Back with nothing in flight: a fresh entry, not blocked.
  PeerBudget::Peer* again = budget_.Charge("a", "", 1, &v);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(budget_.counters().made, 2);
  budget_.Refund(again, 1);
}

// One thread charges (as the socket's thread does) while three others end
// the charges (as libzmq's I/O thread and the stage's workers do): some
// plainly, some after an Adjust, some parked and taken over by an answer.
// Refunds race with charges on the same routes and accounts, routes are
// forgotten and made again all the while, and the books still come back to
// zero with every route and account gone; the limits held throughout.
TEST(PeerBudgetThreadsTest, RefundsOnOtherThreadsAddUpAndForgetEveryRoute) {
  kvxhost::PeerBudgetLimits l;
  l.peer_messages = 8;
  l.peer_bytes = 1 << 20;
  l.total_messages = 20;
  l.total_bytes = 1 << 30;
  std::atomic<int> alive{0};
  struct Tenant : kvxhost::PeerTenant {
    explicit Tenant(std::atomic<int>* n) : alive(n) { ++*alive; }
    ~Tenant() override { --*alive; }
    std::atomic<int>* alive;
  };
  PeerBudget budget(l, [&alive](PeerBudget::Peer*) {
    return std::make_unique<Tenant>(&alive);
  });
  // Routes r0, r1 share key a's account, r2, r3 key b's; r4, r5 are their
  // own.
  const char* const routes[] = {"r0", "r1", "r2", "r3", "r4", "r5"};
  const char* const keys[] = {"a", "a", "b", "b", "", ""};
  struct Held {
    PeerBudget::Peer* peer;
    int64_t bytes;
    int n;  // which way it ends: n % 3
  };
  struct Ender {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Held> queue;  // guarded by mutex
    bool done = false;       // guarded by mutex
  };
  constexpr int kEnders = 3;
  constexpr int kCharges = 60000;
  Ender enders[kEnders];
  std::atomic<int64_t> ended{0};
  std::vector<std::thread> threads;
  for (Ender& e : enders) {
    threads.emplace_back([&budget, &e, &ended] {
      for (;;) {
        Held h;
        {
          std::unique_lock<std::mutex> lock(e.mutex);
          e.ready.wait(lock, [&e] { return e.done || !e.queue.empty(); });
          if (e.queue.empty()) return;
          h = e.queue.front();
          e.queue.pop_front();
        }
        switch (h.n % 3) {
          case 0:
            budget.Refund(h.peer, h.bytes);
            break;
          case 1:  // a request that became a larger answer
            budget.Adjust(h.peer, 7);
            budget.Refund(h.peer, h.bytes + 7);
            break;
          case 2:  // parked, then taken over by its answer of 40 bytes
            EXPECT_TRUE(budget.ToAnswer(h.peer, h.n, 40));
            budget.Refund(h.peer, 40);
            break;
        }
        ended.fetch_add(1);
      }
    });
  }
  int64_t admitted = 0;
  int64_t most_held = 0;
  for (int n = 0; n < kCharges; ++n) {
    if (n == kCharges / 2) {
      // Halfway, every charge so far is let end: each route's last refund
      // forgets it, and the charges after this one make every route again
      // while the enders' refunds race with them, however the threads
      // were scheduled until now.
      while (ended.load() != admitted) std::this_thread::yield();
      EXPECT_EQ(budget.counters().peers, 0);
    }
    const int r = n % 6;
    const int64_t bytes = 10 + n % 50;
    BudgetVerdict v;
    PeerBudget::Peer* p = budget.Charge(routes[r], keys[r], bytes, &v);
    if (p == nullptr) {
      EXPECT_TRUE(v == BudgetVerdict::kPeerMessages ||
                  v == BudgetVerdict::kTotalMessages)
          << kvxhost::BudgetVerdictName(v);
      continue;
    }
    ++admitted;
    if (n % 3 == 2) budget.Park(p, n, bytes);
    Ender& e = enders[n % kEnders];
    {
      std::lock_guard<std::mutex> guard(e.mutex);
      e.queue.push_back(Held{p, bytes, n});
    }
    e.ready.notify_one();
    if (n % 64 == 0) {
      most_held = std::max<int64_t>(most_held, budget.counters().messages);
    }
  }
  for (Ender& e : enders) {
    {
      std::lock_guard<std::mutex> guard(e.mutex);
      e.done = true;
    }
    e.ready.notify_one();
  }
  for (std::thread& t : threads) t.join();
  const kvxhost::PeerBudgetCounters c = budget.counters();
  EXPECT_EQ(ended.load(), admitted);
  EXPECT_EQ(c.messages, 0);
  EXPECT_EQ(c.bytes, 0);
  EXPECT_EQ(c.peers, 0);
  EXPECT_EQ(c.accounts, 0);
  EXPECT_EQ(alive.load(), 0);
  // Routes went and came back while refunds raced with charges (at least
  // once each, at the halfway point), and the limits refused some.
  EXPECT_GE(c.made, 12);
  EXPECT_GT(c.refused_total, 0);
  EXPECT_EQ(c.refused_total + admitted, kCharges);
  EXPECT_LE(most_held, PeerBudget::Ceiling(l.total_messages));
  EXPECT_LE(c.peak_messages, PeerBudget::Ceiling(l.total_messages));
}

}  // namespace
