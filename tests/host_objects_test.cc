// The host objects every other test stands on: the message factory's books
// (each leak check in the suite reads them), the messages themselves, and
// the log, request and reply handed to the plug-in.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "objects/message.h"
#include "objects/services.h"
#include "support/fixtures.h"

namespace kvxtest {
namespace {

using kvxhost::HostMessage;
using kvxhost::HostMsgFactory;

// ---------------------------------------------------------------------------
// The factory's books.

TEST(FactoryBooksTest, CountsALeakAndADoubleReleaseSeparately) {
  HostMsgFactory factory;
  HostMessage* kept = factory.NewMessage();      // never released: a leak
  HostMessage* twice = factory.NewMessage();     // released twice
  HostMessage* once = factory.NewMessage();
  once->Release();
  twice->Release();
  twice->Release();
  EXPECT_EQ(factory.created(), 3);
  // The second release of `twice` is not a release: it must not hide the
  // leak of `kept`.
  EXPECT_EQ(factory.released(), 2);
  EXPECT_EQ(factory.alive(), 1);
  EXPECT_EQ(factory.double_releases(), 1);
  EXPECT_EQ(twice->releases(), 2);
  twice->Release();
  EXPECT_EQ(factory.double_releases(), 2) << "every extra release counts";
  EXPECT_EQ(factory.alive(), 1);
  kept->Release();
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 2);
}

// The check every fixture runs at its end reports each fault, and passes
// only when the books balance.
TEST(FactoryBooksTest, TheFixturesCheckReportsBothFaults) {
  HostMsgFactory factory;
  HostMessage* leaked = factory.NewMessage();
  EXPECT_NONFATAL_FAILURE(ExpectBooksBalanced(factory), "messages leaked");
  leaked->Release();
  ExpectBooksBalanced(factory);  // balanced now
  leaked->Release();
  EXPECT_NONFATAL_FAILURE(ExpectBooksBalanced(factory),
                          "messages released twice");
}

// A recycling factory hands a released message out again as a new one: new
// serial, no values, no releases; its books count it as made again.
TEST(FactoryBooksTest, RecycledMessagesStartAfresh) {
  HostMsgFactory factory(/*recycle=*/true);
  HostMessage* first = factory.NewMessage();
  const uint64_t serial = first->serial();
  first->SetIntAt(11, 0, 42);
  first->SetTextAt(100, 2, "name");
  first->Prepare(2, 2);
  first->Release();
  HostMessage* again = factory.NewMessage();
  EXPECT_EQ(again, first) << "the released message is handed out again";
  EXPECT_NE(again->serial(), serial);
  EXPECT_EQ(again->releases(), 0);
  EXPECT_FALSE(again->prepared());
  EXPECT_EQ(again->item_count(), 0);
  EXPECT_EQ(again->IntAt(11, 0), 0);
  EXPECT_EQ(again->TextAt(100, 2), "");
  EXPECT_EQ(factory.created(), 2);
  EXPECT_EQ(factory.alive(), 1);
  again->Release();
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

TEST(FactoryBooksTest, ArmedFailuresReturnNullAndCountNothing) {
  HostMsgFactory factory;
  factory.fail_next_create(2);
  EXPECT_EQ(factory.CreateMessage(), nullptr);
  EXPECT_EQ(factory.NewMessage(), nullptr);
  ESBMessage* made = factory.CreateMessage();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(factory.created(), 1);
  made->Release();
  EXPECT_EQ(factory.alive(), 0);
}

// Releases from many threads at once are each counted once.
TEST(FactoryBooksTest, ConcurrentReleasesBalance) {
  HostMsgFactory factory(/*recycle=*/true);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) factory.NewMessage()->Release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(factory.created(), kThreads * kEach);
  EXPECT_EQ(factory.released(), kThreads * kEach);
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

// Messages made here and released on other threads come back here: a
// releasing thread passes them on in batches, and hands back the rest of a
// batch when it ends, so rounds of that reuse the same messages instead of
// making new ones. Every message made has a serial no other has had, even
// when several threads make messages at once.
TEST(FactoryBooksTest, MessagesReleasedElsewhereComeBackWithFreshSerials) {
  HostMsgFactory factory(/*recycle=*/true);
  constexpr int kPerRound = 50;  // not a whole number of batches
  constexpr int kRounds = 6;
  std::set<HostMessage*> distinct;
  std::set<uint64_t> serials;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<HostMessage*> made;
    for (int i = 0; i < kPerRound; ++i) {
      made.push_back(factory.NewMessage());
      ASSERT_NE(made.back(), nullptr);
      distinct.insert(made.back());
      EXPECT_TRUE(serials.insert(made.back()->serial()).second)
          << "serial " << made.back()->serial() << " handed out twice";
    }
    // Another thread makes (and keeps to itself) messages of its own while
    // it releases this thread's.
    std::vector<uint64_t> theirs;
    std::thread releaser([&] {
      for (HostMessage* m : made) {
        HostMessage* own = factory.NewMessage();
        theirs.push_back(own->serial());
        own->Release();
        m->Release();
      }
    });
    releaser.join();
    for (uint64_t serial : theirs) {
      EXPECT_TRUE(serials.insert(serial).second)
          << "serial " << serial << " handed out twice";
    }
    EXPECT_EQ(factory.alive(), 0);
  }
  // Each round's releaser made one message of its own and reused it; this
  // thread's messages came back every round.
  EXPECT_LE(distinct.size(), static_cast<size_t>(kPerRound + kRounds));
  EXPECT_EQ(factory.created(), 2 * kPerRound * kRounds);
  EXPECT_EQ(factory.released(), 2 * kPerRound * kRounds);
  EXPECT_EQ(factory.double_releases(), 0);
}

// ---------------------------------------------------------------------------
// Messages.

TEST(HostMessageTest, ValuesOutsideTheirRangeAreDroppedNotStored) {
  HostMsgFactory factory;
  HostMessage* m = factory.NewMessage();
  ESBItem* item = m->GetItem(5);
  EXPECT_EQ(item, m->GetItem(5)) << "one item per tag";
  EXPECT_EQ(item->SetInt(1, -1), -1);
  EXPECT_EQ(item->SetInt(1, kvxhost::HostItem::kMaxIndex), -1);
  EXPECT_EQ(item->GetInt(kvxhost::HostItem::kMaxIndex), 0);
  EXPECT_EQ(item->SetString(nullptr, 0), 0);
  EXPECT_TRUE(m->FindItem(5)->HasString(0));
  EXPECT_EQ(m->TextAt(5, 0), "");
  EXPECT_EQ(m->IntAt(6, 0), 0) << "a tag never used reads as 0";
  EXPECT_EQ(m->FindItem(6), nullptr);
  // Past the last slot every new tag shares one overflow item, which no
  // reader finds.
  for (int tag = 100; tag < 100 + HostMessage::kMaxItems; ++tag) {
    m->GetItem(tag);
  }
  EXPECT_EQ(m->item_count(), HostMessage::kMaxItems);
  ESBItem* overflow = m->GetItem(999);
  EXPECT_EQ(overflow, m->GetItem(998));
  overflow->SetInt(7, 0);
  EXPECT_EQ(m->FindItem(999), nullptr);
  EXPECT_EQ(m->IntAt(999, 0), 0);
  m->Release();
}

// ---------------------------------------------------------------------------
// Log, request and reply.

TEST(HostServicesTest, LogKeepsEveryRecordInOrderAcrossThreads) {
  kvxhost::HostLog log;
  EXPECT_EQ(log.WriteLog("first", 3), 0);
  EXPECT_EQ(log.WriteLog(nullptr, 1), 0);
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.WriteLog("line", t);
    });
  }
  for (auto& t : threads) t.join();
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u + kThreads * kEach);
  EXPECT_EQ(records[0].text, "first");
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[1].text, "") << "a null text is kept as empty";
  int per_level[kThreads] = {};
  for (size_t i = 2; i < records.size(); ++i) {
    ASSERT_GE(records[i].level, 0);
    ASSERT_LT(records[i].level, kThreads);
    ++per_level[records[i].level];
  }
  for (int n : per_level) EXPECT_EQ(n, kEach);
}

TEST(HostServicesTest, RequestReadsItsFieldsAndZeroForOthers) {
  kvxhost::HostRequest request;
  request.Set("function_id", 9);
  request.Set("function_id", 12);
  request.Set("other", -4);
  EXPECT_EQ(request.GetInt("function_id"), 12) << "the last Set wins";
  EXPECT_EQ(request.GetInt("other"), -4);
  EXPECT_EQ(request.GetInt("missing"), 0);
  EXPECT_EQ(request.GetInt(nullptr), 0);
}

TEST(HostServicesTest, ReplyGroupsValuesIntoRowsOfItsColumns) {
  kvxhost::HostReply reply;
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(reply.Rows().empty());
  reply.AddField("id", 'S', 255, 4);
  reply.AddField("name", 'S', 255, 4);
  EXPECT_FALSE(reply.empty());
  reply.AddInt(0);
  reply.AddStr("GetFuncList");
  reply.AddInt(-7);
  reply.AddStr(nullptr);
  reply.AddInt(3);  // a row left short
  ASSERT_EQ(reply.fields().size(), 2u);
  EXPECT_EQ(reply.fields()[1].name, "name");
  EXPECT_EQ(reply.fields()[1].type, 'S');
  EXPECT_EQ(reply.fields()[1].width, 255);
  EXPECT_EQ(reply.fields()[1].scale, 4);
  EXPECT_EQ(reply.Rows(), (std::vector<std::vector<std::string>>{
                              {"0", "GetFuncList"}, {"-7", ""}, {"3"}}));
  ASSERT_EQ(reply.values().size(), 5u);
  EXPECT_TRUE(reply.values()[0].is_int);
  EXPECT_FALSE(reply.values()[1].is_int);

  kvxhost::HostReply values_only;
  values_only.AddInt(1);
  EXPECT_FALSE(values_only.empty());
  EXPECT_TRUE(values_only.Rows().empty()) << "no columns, no rows";
}

}  // namespace
}  // namespace kvxtest
