// The caller face: synchronous, asynchronous and one-way calls, the pairing
// of answers with the calls that wait for them, and the failures.
#include "messaging/comm_agent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/fixtures.h"
#include "support/q_os_hooks.h"

namespace kvxtest {
namespace {

using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;
using commagent::PendingCall;
using commagent::PendingCallTable;

const char kNotJoined[] = "Proc[Proc has not join the pipe_mgr]!\n";

// Stands in for the caller's out location before a call: a failed call must
// leave it as it was.
ESBMessage* const kUntouched = reinterpret_cast<ESBMessage*>(0x1);

// The slot of the call that holds `id` in `table`, or null.
PendingCall* SlotFor(PendingCallTable* table, int32_t id) {
  PendingCallTable::Call call;
  return table->Find(id, &call) ? call.slot : nullptr;
}

bool AnySlotInUse(PendingCallTable* table) {
  for (PendingCall* slot = table->First(); slot != nullptr; slot = slot->next) {
    if (slot->inUse != 0) return true;
  }
  return false;
}

kvxhost::HostMessage* AsHost(ESBMessage* message) {
  return static_cast<kvxhost::HostMessage*>(message);
}

class CommAgentTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Join();
  }

  // Makes the pipe answer every request on the sending thread, inside the
  // send, `copies` times with the request's packet id, call mode and tie.
  // The pipe owns the request and releases it.
  void AnswerInsideSend(int copies = 1) {
    pipe.handler = [this, copies](ESBMessage* message, IMessageService*) {
      kvxhost::HostMessage* request = AsHost(message);
      const int32_t id = PacketIdOf(request);
      const int32_t mode = CallModeOf(request);
      const int32_t tie = TieOf(request);
      request->Release();
      for (int i = 0; i < copies; ++i) inside.push_back(Deliver(id, mode, tie + i));
      return 0;
    };
  }
  // Answers the n-th (1-based) request the pipe keeps, from another thread.
  std::thread AnswerFromAnotherThread(size_t n) {
    return std::thread([this, n] {
      ASSERT_TRUE(pipe.WaitForKept(n));
      kvxhost::HostMessage* request = pipe.kept()[n - 1];
      Deliver(PacketIdOf(request), CallModeOf(request), TieOf(request));
    });
  }

  std::vector<kvxhost::HostMessage*> inside;  // answers given inside sends
};

// ---------------------------------------------------------------------------
// Synchronous calls.

TEST_F(CommAgentTest, SyncAnsweredInsideTheSendOnTheCallersThread) {
  std::thread::id answered_on;
  AnswerInsideSend();
  auto answer_inside = pipe.handler;
  pipe.handler = [&](ESBMessage* m, IMessageService* s) {
    answered_on = std::this_thread::get_id();
    return answer_inside(m, s);
  };

  ESBMessage* out = kUntouched;
  // A timeout of 0 cannot wait: the answer must be there when the send ends.
  ASSERT_EQ(agent->SynSendRecvMsg(NewRequest(11), &out, 0), 0);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  ASSERT_EQ(out, inside.at(0));
  EXPECT_EQ(TieOf(AsHost(out)), 11);
  EXPECT_EQ(PacketIdOf(AsHost(out)), 1);
  EXPECT_EQ(AsHost(out)->releases(), 0) << "the caller owns the answer";
  EXPECT_EQ(hooks().SyncTable()->Count(), 1);
  EXPECT_FALSE(AnySlotInUse(hooks().SyncTable()));
  EXPECT_EQ(hooks().SyncTable()->First()->reply, nullptr);
  out->Release();
}

TEST_F(CommAgentTest, SyncAnsweredByAnotherThread) {
  std::thread host = AnswerFromAnotherThread(1);
  ESBMessage* out = kUntouched;
  const int32_t result = agent->SynSendRecvMsg(NewRequest(12), &out, 10000);
  host.join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(TieOf(AsHost(out)), 12);
  EXPECT_EQ(CallModeOf(pipe.kept()[0]), CALL_SYNC);
  EXPECT_FALSE(AnySlotInUse(hooks().SyncTable()));
  out->Release();
}

TEST_F(CommAgentTest, SyncTimeoutLeavesOutAndReleasesTheLateAnswerOnce) {
  for (int32_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    ESBMessage* out = kUntouched;
    EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(), &out, timeout), -1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_FALSE(AnySlotInUse(hooks().SyncTable()));
    kvxhost::HostMessage* late =
        Deliver(PacketIdOf(pipe.kept().back()), CALL_SYNC);
    EXPECT_EQ(late->releases(), 1);
  }
  EXPECT_EQ(hooks().SyncTable()->Count(), 1) << "one call at a time, one slot";
}

// The window between the end of the wait and the pairing lock cannot be
// entered from outside the call; the pipe produces, inside the send, the
// state that the caller finds there when an answer lands in that window:
// the answer is stored in the slot and the wait answers a timeout.
TEST_F(CommAgentTest, AnswerStoredAfterTheWaitEndedIsReleasedByTheCaller) {
  AnswerInsideSend();
  auto answer_inside = pipe.handler;
  pipe.handler = [&](ESBMessage* m, IMessageService* s) {
    const int32_t id = PacketIdOf(AsHost(m));
    const int32_t result = answer_inside(m, s);
    PendingCall* slot = SlotFor(hooks().SyncTable(), id);
    EXPECT_NE(slot, nullptr);
    if (slot != nullptr) slot->event.Reset();  // the wait missed the signal
    return result;
  };

  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(), &out, 0), -1);
  EXPECT_EQ(out, kUntouched);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0]->releases(), 1);
  PendingCall* slot = hooks().SyncTable()->First();
  EXPECT_EQ(slot->reply, nullptr);
  EXPECT_EQ(slot->inUse, 0);
}

TEST_F(CommAgentTest, ReusedSlotSeesNeitherTheOldSignalNorTheOldAnswer) {
  // A first call times out; its answer came too late and left the event set,
  // as an answer that beats the caller to the pairing lock does.
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(1), &out, 0), -1);
  PendingCall* slot = hooks().SyncTable()->First();
  slot->event.Set();

  // The next call takes the same slot and gets no answer: the old signal
  // must not end its wait (it would find no answer and print).
  testing::internal::CaptureStdout();
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(2), &out, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out, kUntouched);

  // And a call answered by another thread gets its own answer.
  slot->event.Set();
  std::thread host = AnswerFromAnotherThread(3);
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(3), &out, 10000), 0);
  host.join();
  ASSERT_NE(out, kUntouched);
  EXPECT_EQ(TieOf(AsHost(out)), 3);
  EXPECT_EQ(hooks().SyncTable()->Count(), 1);
  EXPECT_EQ(hooks().SyncTable()->First(), slot);
  out->Release();
}

TEST_F(CommAgentTest, SignalWithoutAnAnswerPrintsAndFails) {
  pipe.handler = [&](ESBMessage* m, IMessageService*) {
    kvxhost::HostMessage* request = AsHost(m);
    PendingCall* slot = SlotFor(hooks().SyncTable(), PacketIdOf(request));
    EXPECT_NE(slot, nullptr);
    if (slot != nullptr) slot->event.Set();
    request->Release();
    return 0;
  };
  ESBMessage* out = kUntouched;
  testing::internal::CaptureStdout();
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(), &out, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nProc[Receive a NULL esbmsg in CallSubService]!\n");
  EXPECT_EQ(out, kUntouched);
  EXPECT_FALSE(AnySlotInUse(hooks().SyncTable()));
}

// ---------------------------------------------------------------------------
// Asynchronous calls.

TEST_F(CommAgentTest, AsyncSendThenCollectOnceThenNothingLeft) {
  const int32_t id = agent->AsynSendMsg(NewRequest(21), 0);
  ASSERT_EQ(id, 1);
  EXPECT_EQ(PacketIdOf(pipe.kept()[0]), 1);
  EXPECT_EQ(CallModeOf(pipe.kept()[0]), CALL_ASYNC);
  EXPECT_NE(SlotFor(hooks().AsyncTable(), id), nullptr) << "pending";

  std::thread host = AnswerFromAnotherThread(1);
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, 10000), 0);
  host.join();
  ASSERT_NE(out, kUntouched);
  EXPECT_EQ(TieOf(AsHost(out)), 21);
  out->Release();

  // No limit: a collection that waited here would never end.
  ESBMessage* again = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(id, &again, -1), -1);
  EXPECT_EQ(again, kUntouched);
  EXPECT_FALSE(AnySlotInUse(hooks().AsyncTable()));
}

TEST_F(CommAgentTest, CollectAfterTheAnswerArrivedNeedsNoWait) {
  const int32_t id = agent->AsynSendMsg(NewRequest(22), 0);
  kvxhost::HostMessage* answer = Deliver(id, CALL_ASYNC, 22);
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, 0), 0);
  EXPECT_EQ(out, answer);
  EXPECT_EQ(answer->releases(), 0);
  answer->Release();
}

TEST_F(CommAgentTest, CollectTimeoutGivesTheSlotBackAndTheLateAnswerIsReleased) {
  const int32_t id = agent->AsynSendMsg(NewRequest(), 0);
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, 0), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(SlotFor(hooks().AsyncTable(), id), nullptr);

  kvxhost::HostMessage* late = Deliver(id, CALL_ASYNC);
  EXPECT_EQ(late->releases(), 1);
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, -1), -1);
  EXPECT_EQ(out, kUntouched);
}

TEST_F(CommAgentTest, CollectingASyncCallsIdFailsAndLeavesThatCallAlone) {
  ESBMessage* sync_out = kUntouched;
  int32_t sync_result = 1;
  std::thread caller([&] {
    sync_result = agent->SynSendRecvMsg(NewRequest(31), &sync_out, 10000);
  });
  ASSERT_TRUE(pipe.WaitForKept(1));
  const int32_t sync_id = PacketIdOf(pipe.kept()[0]);

  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(sync_id, &out, -1), -1);
  EXPECT_EQ(out, kUntouched);

  Deliver(sync_id, CALL_SYNC, 31);
  caller.join();
  ASSERT_EQ(sync_result, 0);
  EXPECT_EQ(TieOf(AsHost(sync_out)), 31);
  sync_out->Release();
}

TEST_F(CommAgentTest, OnlyFlagBitFourMakesASendOneWay) {
  struct FlagCase {
    int32_t flags;
    bool one_way;
  };
  const FlagCase cases[] = {{4, true},  {5, true},  {6, true},  {12, true},
                            {0, false}, {1, false}, {2, false}, {8, false}};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flags);
    const int32_t last_id = hooks().PacketIds()->Last();
    const int32_t slots = hooks().AsyncTable()->Count();
    const int32_t result = agent->AsynSendMsg(NewRequest(), c.flags);
    kvxhost::HostMessage* sent = pipe.kept().back();
    if (c.one_way) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(PacketIdOf(sent), 0);
      EXPECT_EQ(CallModeOf(sent), CALL_ONEWAY);
      EXPECT_EQ(hooks().PacketIds()->Last(), last_id);
      EXPECT_EQ(hooks().AsyncTable()->Count(), slots);
    } else {
      EXPECT_EQ(result, last_id + 1);
      EXPECT_EQ(PacketIdOf(sent), result);
      EXPECT_EQ(CallModeOf(sent), CALL_ASYNC);
      EXPECT_NE(SlotFor(hooks().AsyncTable(), result), nullptr);
    }
  }
  EXPECT_EQ(hooks().SyncTable()->Count(), 0);
}

TEST_F(CommAgentTest, SyncAndAsyncDrawFromOneCounter) {
  ESBMessage* out = kUntouched;
  agent->SynSendRecvMsg(NewRequest(), &out, 0);
  EXPECT_EQ(agent->AsynSendMsg(NewRequest(), 0), 2);
  agent->SynSendRecvMsg(NewRequest(), &out, 0);
  const auto sent = pipe.kept();
  ASSERT_EQ(sent.size(), 3u);
  const int32_t modes[] = {CALL_SYNC, CALL_ASYNC, CALL_SYNC};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PacketIdOf(sent[i]), i + 1);
    EXPECT_EQ(CallModeOf(sent[i]), modes[i]);
  }
}

// ---------------------------------------------------------------------------
// Failures.

enum class Kind { kSync, kAsync, kOneWay };

int32_t Call(commagent::CCommAgent* agent, Kind kind, ESBMessage* request,
             ESBMessage** out) {
  switch (kind) {
    case Kind::kSync:
      return agent->SynSendRecvMsg(request, out, -1);
    case Kind::kAsync:
      return agent->AsynSendMsg(request, 0);
    case Kind::kOneWay:
      return agent->AsynSendMsg(request, 4);
  }
  return 0;
}

// Without a next pipe nothing can answer: the agent disposes of the request,
// gives back any slot and fails at once (the sync call waits without limit,
// so a wait would never end). The packet id drawn stays used.
TEST_F(CommAgentTest, NoNextPipeReleasesTheRequestAndFailsAtOnce) {
  component->LeavePipe();
  struct NoPipeCase {
    Kind kind;
    int32_t ids_drawn;
  };
  const NoPipeCase cases[] = {
      {Kind::kSync, 1}, {Kind::kAsync, 1}, {Kind::kOneWay, 0}};
  for (const NoPipeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const int32_t last_id = hooks().PacketIds()->Last();
    kvxhost::HostMessage* request = NewRequest();
    ESBMessage* out = kUntouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call(agent, c.kind, request, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotJoined);
    EXPECT_EQ(request->releases(), 1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(hooks().PacketIds()->Last(), last_id + c.ids_drawn);
    EXPECT_FALSE(AnySlotInUse(hooks().SyncTable()));
    EXPECT_FALSE(AnySlotInUse(hooks().AsyncTable()));
  }
  Join();
  EXPECT_EQ(agent->AsynSendMsg(NewRequest(), 0), 3);
}

// A pipe that answers a failure still took the message: the agent must not
// release it (the pipe releases its messages at the end of the test, so a
// release by the agent would count twice).
TEST_F(CommAgentTest, PipeAnsweringFailureKeepsTheMessage) {
  pipe.answer = -1;
  ESBMessage* out = kUntouched;
  kvxhost::HostMessage* sync_request = NewRequest();
  EXPECT_EQ(agent->SynSendRecvMsg(sync_request, &out, 0), -1);
  kvxhost::HostMessage* async_request = NewRequest();
  EXPECT_EQ(agent->AsynSendMsg(async_request, 0), 2);
  kvxhost::HostMessage* one_way_request = NewRequest();
  EXPECT_EQ(agent->AsynSendMsg(one_way_request, 4), 0);
  for (kvxhost::HostMessage* m : {sync_request, async_request, one_way_request}) {
    EXPECT_EQ(m->releases(), 0);
  }
  EXPECT_EQ(pipe.kept().size(), 3u);
}

TEST_F(CommAgentTest, SecondAnswerReplacesTheFirstWhichIsReleased) {
  AnswerInsideSend(2);
  ESBMessage* out = kUntouched;
  ASSERT_EQ(agent->SynSendRecvMsg(NewRequest(40), &out, 0), 0);
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0]->releases(), 1);
  EXPECT_EQ(out, inside[1]);
  EXPECT_EQ(TieOf(AsHost(out)), 41);
  out->Release();

  pipe.handler = nullptr;
  const int32_t id = agent->AsynSendMsg(NewRequest(), 0);
  kvxhost::HostMessage* first = Deliver(id, CALL_ASYNC, 50);
  kvxhost::HostMessage* second = Deliver(id, CALL_ASYNC, 51);
  EXPECT_EQ(first->releases(), 1);
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, 0), 0);
  EXPECT_EQ(out, second);
  out->Release();
}

// No call holds an id below 1. A collection by such an id must neither wait
// on nor end a call, not one in flight nor a slot whose call has ended (it
// holds -1).
TEST_F(CommAgentTest, CollectingAnIdBelowOneFailsAtOnce) {
  PendingCallTable* table = hooks().AsyncTable();
  PendingCallTable::Call ended;
  PendingCallTable::Call held;
  ASSERT_TRUE(table->Begin(&ended));
  ASSERT_TRUE(table->Begin(&held));
  table->Settle(ended, MOSRA2::EVENT_TIMEOUT, nullptr);
  ASSERT_EQ(ended.slot->packetId.load(), -1);

  for (int32_t id : {0, -1}) {
    ESBMessage* out = kUntouched;
    EXPECT_EQ(agent->AsynRecvMsg(id, &out, -1), -1) << id;
    EXPECT_EQ(out, kUntouched);
  }
  EXPECT_EQ(held.slot->inUse, 1);
  EXPECT_EQ(ended.slot->inUse, 0);
  table->Settle(held, MOSRA2::EVENT_TIMEOUT, nullptr);
}

// A request given with nowhere to put the answer is still the agent's to
// dispose of; a collection with nowhere to put it leaves the call pending.
TEST_F(CommAgentTest, NullArgumentsFailWithoutLeakingOrConsuming) {
  EXPECT_EQ(agent->SynSendRecvMsg(nullptr, nullptr, 0), -1);
  EXPECT_EQ(agent->AsynSendMsg(nullptr, 0), -1);
  EXPECT_EQ(agent->AsynSendMsg(nullptr, 4), -1);
  kvxhost::HostMessage* request = NewRequest();
  EXPECT_EQ(agent->SynSendRecvMsg(request, nullptr, 0), -1);
  EXPECT_EQ(request->releases(), 1);
  EXPECT_EQ(pipe.calls(), 0);

  const int32_t id = agent->AsynSendMsg(NewRequest(), 0);
  Deliver(id, CALL_ASYNC, 60);
  EXPECT_EQ(agent->AsynRecvMsg(id, nullptr, 0), -1);
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(id, &out, 0), 0);
  ASSERT_NE(out, kUntouched);
  EXPECT_EQ(TieOf(AsHost(out)), 60);
  out->Release();
}

// No slot can be had: the allocation of a new slot fails. The request,
// which the caller gave away, is released.
TEST_F(CommAgentTest, NoSlotFailsReleasesTheRequestAndLogsOnceIfLogged) {
  struct NoSlotCase {
    Kind kind;
    bool logged;
  };
  const NoSlotCase cases[] = {
      {Kind::kSync, true},
      {Kind::kAsync, true},
      {Kind::kSync, false},
      {Kind::kAsync, false},
  };
  for (const NoSlotCase& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " logged "
                                    << c.logged);
    hooks().Setup()->logSvr = c.logged ? &log : nullptr;
    const size_t records = log.records().size();
    kvxhost::HostMessage* request = NewRequest();
    ESBMessage* out = kUntouched;

    FailNthAllocation(1);
    const int32_t result = Call(agent, c.kind, request, &out);
    const bool injected = FailureInjected();
    FailNthAllocation(0);

    ASSERT_TRUE(injected);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(request->releases(), 1);
    EXPECT_EQ(hooks().PacketIds()->Last(), 0) << "no packet id is used up";
    EXPECT_EQ(pipe.calls(), 0);
    if (c.logged) {
      const auto written = log.records();
      ASSERT_EQ(written.size(), records + 1);
      EXPECT_EQ(written.back().text, "CCommAgentImpl::SynSendRecvMsg");
      EXPECT_EQ(written.back().level, 2);
    }
  }
  EXPECT_EQ(hooks().SyncTable()->Count(), 0);
  EXPECT_EQ(hooks().AsyncTable()->Count(), 0);
}

// ---------------------------------------------------------------------------
// Steady state.

// Once the tables hold their peak number of slots, calls of every kind make
// no allocation on the caller's thread. The pipe answers inside the send
// with answers made beforehand, so the host side allocates nothing either
// and everything counted is the agent's.
TEST_F(CommAgentTest, SteadyStateAllocatesNothing) {
  constexpr int kRounds = 50;
  constexpr int kPending = 3;  // asynchronous calls open at once
  constexpr int kRequestsPerRound = 1 + kPending + 1;
  constexpr int kAnswersPerRound = 1 + kPending;
  component->SetName("agent");
  std::strcpy(hooks().Setup()->svrKey, "trade#7");

  std::vector<kvxhost::HostMessage*> requests;
  std::vector<kvxhost::HostMessage*> answers;
  for (int i = 0; i < (kRounds + 1) * kRequestsPerRound; ++i) {
    requests.push_back(NewRequest(i));
  }
  for (int i = 0; i < (kRounds + 1) * kAnswersPerRound; ++i) {
    answers.push_back(MakeAnswer(factory, 0, 0));
  }
  size_t next_request = 0;
  size_t next_answer = 0;
  pipe.handler = [&](ESBMessage* message, IMessageService*) {
    kvxhost::HostMessage* request = AsHost(message);
    const int32_t mode = CallModeOf(request);
    if (mode != CALL_ONEWAY) {
      kvxhost::HostMessage* answer = answers[next_answer++];
      answer->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID,
                       PacketIdOf(request));
      answer->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE,
                       mode);
      request->Release();
      component->HandleMessage(answer, &pipe);
    } else {
      request->Release();
    }
    return 0;
  };

  int failures = 0;
  auto round = [&] {
    ESBMessage* out = nullptr;
    if (agent->SynSendRecvMsg(requests[next_request++], &out, 0) != 0) {
      ++failures;
    } else {
      out->Release();
    }
    int32_t ids[kPending];
    for (int32_t& id : ids) {
      id = agent->AsynSendMsg(requests[next_request++], 0);
    }
    for (int32_t id : ids) {
      if (id < 1 || agent->AsynRecvMsg(id, &out, 0) != 0) {
        ++failures;
      } else {
        out->Release();
      }
    }
    if (agent->AsynSendMsg(requests[next_request++], 4) != 0) ++failures;
  };

  round();  // the tables reach their peak
  ASSERT_EQ(failures, 0);
  AllocationCounter counter;
  for (int i = 0; i < kRounds; ++i) round();
  const int64_t allocations = counter.count();

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(next_answer, answers.size());
  EXPECT_EQ(hooks().SyncTable()->Count(), 1);
  EXPECT_EQ(hooks().AsyncTable()->Count(), kPending);
}

// ---------------------------------------------------------------------------
// The two interleavings that could hand a caller another call's answer.

// Collector A waits on id p; collector B polls p and ends the call, which
// wakes A; a new call q takes the slot once A has let it go, and q's answer
// comes. A's call has ended: it returns -1 with out untouched, and q still
// collects its own answer.
TEST_F(CommAgentTest, ACollectorWhoseCallEndedNeverTakesTheNextCallsAnswer) {
  const int32_t p = agent->AsynSendMsg(NewRequest(1), 0);
  PendingCall* slot = SlotFor(hooks().AsyncTable(), p);
  ASSERT_NE(slot, nullptr);
  ESBMessage* out_a = kUntouched;
  int32_t result_a = 0;
  std::thread a([&] { result_a = agent->AsynRecvMsg(p, &out_a, 10000); });
  // A has found the call and parked in its wait.
  while (!MOSRA2::CEventTestHooks::HasParkedWaiter(slot->event)) {
    std::this_thread::yield();
  }

  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(p, &out, 0), -1) << "B ends the call";
  EXPECT_EQ(out, kUntouched);
  const int32_t q = agent->AsynSendMsg(NewRequest(2), 0);
  ASSERT_EQ(SlotFor(hooks().AsyncTable(), q), slot) << "q reuses p's slot";
  kvxhost::HostMessage* answer_q = Deliver(q, CALL_ASYNC, 2);
  a.join();
  EXPECT_EQ(result_a, -1);
  EXPECT_EQ(out_a, kUntouched);
  EXPECT_EQ(answer_q->releases(), 0);

  EXPECT_EQ(agent->AsynRecvMsg(q, &out, 0), 0);
  EXPECT_EQ(out, answer_q);
  EXPECT_EQ(TieOf(AsHost(out)), 2);
  out->Release();
  EXPECT_FALSE(AnySlotInUse(hooks().AsyncTable()));
}

// A call never collected keeps its id. When the counter comes round to it,
// the id is skipped in that table (and only there), and both calls pair
// with their own answers.
TEST_F(CommAgentTest, AfterTheCounterTurnsAnIdStillHeldIsSkipped) {
  const int32_t abandoned = agent->AsynSendMsg(NewRequest(1), 0);
  ASSERT_EQ(abandoned, 1);
  hooks().PacketIds()->SetLast(commagent::MAX_PACKET_ID - 1);
  const int32_t top = agent->AsynSendMsg(NewRequest(2), 0);
  EXPECT_EQ(top, commagent::MAX_PACKET_ID);
  const int32_t fresh = agent->AsynSendMsg(NewRequest(3), 0);
  EXPECT_EQ(fresh, 2) << "1 is still held by a call of this table";
  EXPECT_EQ(PacketIdOf(pipe.kept().back()), 2);

  kvxhost::HostMessage* for_fresh = Deliver(fresh, CALL_ASYNC, 3);
  kvxhost::HostMessage* for_abandoned = Deliver(abandoned, CALL_ASYNC, 1);
  ESBMessage* out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(fresh, &out, 0), 0);
  EXPECT_EQ(out, for_fresh);
  out->Release();
  EXPECT_EQ(agent->AsynRecvMsg(abandoned, &out, 0), 0);
  EXPECT_EQ(out, for_abandoned);
  out->Release();
  out = kUntouched;
  EXPECT_EQ(agent->AsynRecvMsg(top, &out, 0), -1);
  EXPECT_EQ(out, kUntouched);

  // The synchronous table holds no call with id 1: it is not skipped there.
  const int32_t held = agent->AsynSendMsg(NewRequest(4), 0);
  hooks().PacketIds()->SetLast(commagent::MAX_PACKET_ID);
  EXPECT_EQ(agent->SynSendRecvMsg(NewRequest(5), &out, 0), -1);
  EXPECT_EQ(PacketIdOf(pipe.kept().back()), 1);
  EXPECT_EQ(agent->AsynRecvMsg(held, &out, 0), -1);
  EXPECT_FALSE(AnySlotInUse(hooks().AsyncTable()));
}

}  // namespace
}  // namespace kvxtest
