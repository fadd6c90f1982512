// The host's answer ledger between a component and its next pipe: which
// answers match a request it passed on, and that it passes every message on
// unchanged, to the right side, without keeping any.
#include "programs/answer_ledger.h"

#include <gtest/gtest.h>

#include "commagent/message_fields.h"
#include "objects/message.h"
#include "support/fixtures.h"

namespace {

using namespace commagent;
using kvxhost::HostMessage;

class AnswerLedgerTest : public testing::Test {
 protected:
  HostMessage* Request(int32_t mode, int32_t packet_id) {
    HostMessage* m = factory.NewMessage();
    m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
    m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
    return m;
  }
  HostMessage* Answer(int32_t mode, int32_t packet_id,
                      int32_t type = PACKET_ANSWER) {
    HostMessage* m = Request(mode, packet_id);
    m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, type);
    return m;
  }
  void TearDown() override {
    component.ReleaseKept();
    next.ReleaseKept();
    EXPECT_EQ(factory.alive(), 0);
    EXPECT_EQ(factory.double_releases(), 0);
  }

  kvxhost::HostMsgFactory factory;
  kvxtest::ScriptedPipe component;  // keeps the answers it gets
  kvxtest::ScriptedPipe next;       // keeps the requests it gets
  kvxtool::AnswerLedger ledger{&component, &next};
};

TEST_F(AnswerLedgerTest, MatchesFirstAnswersAndCountsTheRestApart) {
  next.answer = 7;
  EXPECT_EQ(ledger.HandleMessage(Request(CALL_SYNC, 5), &component), 7)
      << "the next pipe's return value comes back";
  ledger.HandleMessage(Request(CALL_ASYNC, 5), &component);
  ledger.HandleMessage(Request(CALL_ONEWAY, 0), &component);
  ASSERT_EQ(next.kept().size(), 3u);
  EXPECT_EQ(next.last_sender(), &ledger) << "answers must come to the ledger";

  // From the pipe: in turn a match, the same again, the other mode's match,
  // an id never sent, a sync answer to the one-way request, an answer of
  // packet type 3, and a message that is no answer.
  ledger.HandleMessage(Answer(CALL_SYNC, 5), &next);
  ledger.HandleMessage(Answer(CALL_SYNC, 5), &next);
  ledger.HandleMessage(Answer(CALL_ASYNC, 5, PACKET_ANSWER_ALT), &next);
  ledger.HandleMessage(Answer(CALL_SYNC, 6), &next);
  ledger.HandleMessage(Answer(CALL_ONEWAY, 0), &next);
  ledger.HandleMessage(Request(CALL_SYNC, 5), &next);

  const kvxtool::LedgerCounts c = ledger.counts();
  EXPECT_EQ(c.requests, 2) << "one-way requests expect no answer";
  EXPECT_EQ(c.answers, 5);
  EXPECT_EQ(c.matched, 2);
  EXPECT_EQ(c.unmatched, 3);
  EXPECT_EQ(c.unmatched_oneway, 1) << "the answer to the one-way send";
  EXPECT_EQ(c.others, 1);
  EXPECT_EQ(component.kept().size(), 6u) << "every message goes on";
  EXPECT_EQ(component.last_sender(), &ledger);
}

// The registration has no call mode; reading it must not give it one (an
// empty item would change what the pipe sees and what goes on the wire).
TEST_F(AnswerLedgerTest, PassesMessagesOnUnchanged) {
  HostMessage* registration = factory.NewMessage();
  registration->Prepare(REGISTER_PREPARE_A, REGISTER_PREPARE_B);
  registration->SetTextAt(TAG_ROUTE, IDX_ROUTE_NAME, "a");
  ledger.HandleMessage(registration, &component);
  ASSERT_EQ(next.kept().size(), 1u);
  EXPECT_EQ(next.kept()[0], registration);
  EXPECT_EQ(registration->item_count(), 1);
  EXPECT_EQ(registration->FindItem(TAG_CALL_MODE), nullptr);

  HostMessage* odd = factory.NewMessage();
  odd->SetIntAt(201, 0, 1);
  ledger.HandleMessage(odd, &next);
  EXPECT_EQ(odd->item_count(), 1) << "no packet type added while checking";
  EXPECT_EQ(ledger.counts().others, 1);
}

}  // namespace
