// The component as a pipe member: routing of incoming messages, pipe
// membership, packet ids, stamping and registration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace kvxtest {
namespace {

using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;
using commagent::IDX_CALL_MODE;
using commagent::IDX_PACKET_ID;
using commagent::IDX_ROUTE_NAME;
using commagent::IDX_ROUTE_SVRKEY;
using commagent::PendingCall;
using commagent::TAG_CALL_MODE;
using commagent::TAG_PACKET_ID;
using commagent::TAG_ROUTE;

// The tests compare captured stdout with these texts by equality, trailing newline included, so a
// change of wording or an extra line printed by the endpoint fails them.
const char kNotJoined[] = "Proc[Proc has not join the pipe_mgr]!\n";
const char kNullRegistration[] =
    "Proc[Get a NULL ESBMessage from ESBMsgFactory when register to "
    "NextPipe]\n";

// ---------------------------------------------------------------------------
// Routing: one slot waits in one table (or none does); one message comes in.

enum class Waiting { kNone, kSync, kAsync };

// One row pairs a slot with one incoming message. The message carries type, mode and answer_id;
// waiting and slot_id say what it meets. stored true means the slot must take the message, false
// that it must be released exactly once and the slot left untouched.
struct RouteCase {
  const char* label;
  int32_t type;
  int32_t mode;
  Waiting waiting;
  // The packet id the waiting slot holds: 7, the id of a call in flight;
  // 0, which no call is ever given (the call in flight holds 7); or -1, that
  // of a slot whose call has ended.
  int32_t slot_id;
  int32_t answer_id;
  bool stored;
};

// A message is stored when its type is 1 or 3, its mode names the table where the slot waits, and
// its id equals the slot's. The other rows break one of these conditions: otherId, for example,
// has 7 waiting and delivers 8, so the message is released.
const RouteCase kRouteCases[] = {
    {"type0", 0, CALL_SYNC, Waiting::kSync, 7, 7, false},
    {"type2", 2, CALL_SYNC, Waiting::kSync, 7, 7, false},
    {"type4", 4, CALL_SYNC, Waiting::kSync, 7, 7, false},
    {"typeMinus1", -1, CALL_SYNC, Waiting::kSync, 7, 7, false},
    {"type1Sync", 1, CALL_SYNC, Waiting::kSync, 7, 7, true},
    {"type3Sync", 3, CALL_SYNC, Waiting::kSync, 7, 7, true},
    {"type1Async", 1, CALL_ASYNC, Waiting::kAsync, 7, 7, true},
    {"type3Async", 3, CALL_ASYNC, Waiting::kAsync, 7, 7, true},
    {"syncModeWaitsInAsync", 1, CALL_SYNC, Waiting::kAsync, 7, 7, false},
    {"asyncModeWaitsInSync", 1, CALL_ASYNC, Waiting::kSync, 7, 7, false},
    {"mode4IdMatches", 1, 4, Waiting::kSync, 7, 7, false},
    {"mode0IdMatches", 1, 0, Waiting::kSync, 7, 7, false},
    {"mode4IdMatchesAsync", 1, 4, Waiting::kAsync, 7, 7, false},
    {"otherId", 1, CALL_SYNC, Waiting::kSync, 7, 8, false},
    {"noCallWaits", 1, CALL_SYNC, Waiting::kNone, 0, 7, false},
    {"id0AgainstNewSlot", 1, CALL_SYNC, Waiting::kSync, 0, 0, false},
    {"idMinus1AgainstReusedSlot", 1, CALL_SYNC, Waiting::kSync, -1, -1, false},
    {"id0AgainstNewAsyncSlot", 1, CALL_ASYNC, Waiting::kAsync, 0, 0, false},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RouteCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.label; }

class RoutingTest : public ComponentTest,
                    public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTest, StoresOnlyAnswersForAWaitingCallElseReleasesOnce) {
  const RouteCase& c = GetParam();
  commagent::PendingCallTable* table =
      c.waiting == Waiting::kAsync ? hooks().AsyncTable()
                                   : hooks().SyncTable();
  commagent::PendingCallTable::Call call;
  PendingCall* slot = nullptr;
  if (c.waiting != Waiting::kNone) {
    hooks().PacketIds()->SetLast(6);
    ASSERT_TRUE(table->Begin(&call));
    ASSERT_EQ(call.packetId, 7);
    slot = call.slot;
    if (c.slot_id == -1) {
      table->Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
    }
    ASSERT_EQ(slot->packetId.load(), c.slot_id == -1 ? -1 : 7);
  }

  kvxhost::HostMessage* answer = Deliver(c.answer_id, c.mode, 0, c.type);

  if (c.stored) {
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->reply, answer);
    EXPECT_EQ(table->Wait(call, 0), MOSRA2::EVENT_SIGNALED);
    EXPECT_EQ(answer->releases(), 0);
    ESBMessage* out = nullptr;
    EXPECT_EQ(table->Settle(call, MOSRA2::EVENT_SIGNALED, &out), 0);
    EXPECT_EQ(out, answer);
    answer->Release();
  } else {
    EXPECT_EQ(answer->releases(), 1);
    if (slot != nullptr) {
      EXPECT_EQ(slot->reply, nullptr);
      EXPECT_EQ(slot->event.Wait(0), MOSRA2::EVENT_TIMEOUT);
    }
    if (c.slot_id != -1 && slot != nullptr) {
      table->Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingTest, ::testing::ValuesIn(kRouteCases),
    [](const ::testing::TestParamInfo<RouteCase>& info) {
      // The label becomes part of the test's name, so labels must be unique and hold only
      // characters that GoogleTest accepts in names.
      return std::string(info.param.label);
    });

class PipeEndpointTest : public ComponentTest {
 protected:
  // Sends a request through the endpoint as a one-way send (packet id 0),
  // capturing what was printed.
  int32_t Send(kvxhost::HostMessage* request, bool* handed_over,
               std::string* printed, int32_t packet_id = 0,
               int32_t mode = CALL_ONEWAY) {
    // GoogleTest allows one stdout capture at a time, so this helper must not be called while
    // another capture is open.
    testing::internal::CaptureStdout();
    // The endpoint takes over the request here, whether or not a pipe is joined. Callers may still
    // look at it but must not release it.
    const commagent::PipeEndpoint::Sent sent = hooks().Endpoint()->Send(
        commagent::OwnedMessage(request), packet_id, mode);
    *printed = testing::internal::GetCapturedStdout();
    *handed_over = sent.handedOver;
    return sent.answer;
  }
};

TEST_F(PipeEndpointTest, NullMessageAnswersZero) {
  EXPECT_EQ(component->HandleMessage(nullptr, &pipe), 0);
  EXPECT_EQ(factory.created(), 0);
}

// ---------------------------------------------------------------------------
// Membership.

TEST_F(PipeEndpointTest, SendsGoToTheLatestPipeUntilLeft) {
  // This pipe is local to the test, so the component is joined back to the fixture's pipe before
  // this one is destroyed.
  ScriptedPipe other;
  bool handed_over = false;
  std::string printed;

  EXPECT_EQ(component->JoinPipe(&pipe), 0);
  EXPECT_EQ(Send(NewRequest(), &handed_over, &printed), 0);
  EXPECT_EQ(component->SetNextPipe(&other), 0);
  EXPECT_EQ(Send(NewRequest(), &handed_over, &printed), 0);
  EXPECT_EQ(pipe.calls(), 1);
  EXPECT_EQ(other.calls(), 1);
  EXPECT_EQ(component->JoinPipe(&pipe), 0) << "joining again switches back";
  EXPECT_EQ(Send(NewRequest(), &handed_over, &printed), 0);
  EXPECT_EQ(pipe.calls(), 2);
  other.ReleaseKept();

  EXPECT_EQ(component->LeavePipe(), 0);
  kvxhost::HostMessage* request = NewRequest();
  EXPECT_EQ(Send(request, &handed_over, &printed), -1);
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(request->releases(), 1) << "the endpoint disposed of it";

  component->JoinPipe(&pipe);
  EXPECT_EQ(component->SetNextPipe(nullptr), 0) << "null leaves it not joined";
  request = NewRequest();
  EXPECT_EQ(Send(request, &handed_over, &printed), -1);
  EXPECT_EQ(request->releases(), 1);
  // Still 2: after a null pipe the endpoint does not fall back to the one joined before.
  EXPECT_EQ(pipe.calls(), 2);
}

// ---------------------------------------------------------------------------
// Packet ids.

TEST_F(PipeEndpointTest, PacketIdsStartAtOneAndWrapToOne) {
  EXPECT_EQ(hooks().PacketIds()->Next(), 1);
  EXPECT_EQ(hooks().PacketIds()->Next(), 2);
  // Starts one below the limit: the next id is the largest int32_t, and the one after it is 1.
  // Neither 0, used here for one-way sends, nor a negative number comes out of the wrap.
  hooks().PacketIds()->SetLast(commagent::MAX_PACKET_ID - 1);
  EXPECT_EQ(hooks().PacketIds()->Next(), 2147483647);
  EXPECT_EQ(hooks().PacketIds()->Next(), 1);
  EXPECT_EQ(hooks().PacketIds()->Next(), 2);
}

TEST_F(PipeEndpointTest, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. A thread writes only
    // to its own inner vector, so the vectors need no lock.
    threads.emplace_back([&, t] {
      got[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) got[t].push_back(hooks().PacketIds()->Next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int32_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so a size of 8 * 2000 = 16000 proves that no id was given twice.
  // With a smallest id of 1 and a largest of 16000, none was skipped either.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// ---------------------------------------------------------------------------
// Stamping and sending.

struct SendCase {
  const char* label;
  bool joined;
  // What the pipe is told to answer, while expected is what Send must return. In the notJoined row
  // these are 0 and -1, so the -1 cannot have come from the pipe.
  int32_t pipe_answer;
  const char* svr_key;  // null: never configured
  int32_t expected;
  const char* printed;
  int32_t packet_id;
  int32_t mode;
};

// The unconfigured case comes first, while the component's key is as made.
// Each case sends under its own packet id and call mode: the endpoint writes
// every field of a request.
const SendCase kSendCases[] = {
    {"unconfiguredKeyIsEmpty", true, 0, nullptr, 0, "", 0, CALL_ONEWAY},
    {"joinedAnswersZero", true, 0, "trade#7", 0, "", 7, CALL_SYNC},
    {"pipeAnswerPassedBack", true, 5, "trade#7", 5, "", 8, CALL_ASYNC},
    {"pipeFailurePassedBack", true, -1, "trade#7", -1, "", 0, CALL_ONEWAY},
    {"notJoined", false, 0, "trade#7", -1, kNotJoined, 9, CALL_SYNC},
};

// The rows share one component and run in order, so a configured key stays set for later rows.
// Membership is therefore set again in each row.
TEST_F(PipeEndpointTest, StampsRouteAndHandsOverOrReportsNoPipe) {
  for (const SendCase& c : kSendCases) {
    SCOPED_TRACE(c.label);
    component->SetName("agent-A");
    if (c.svr_key != nullptr) {
      std::snprintf(hooks().Setup()->svrKey, sizeof(hooks().Setup()->svrKey), "%s",
                    c.svr_key);
    }
    pipe.answer = c.pipe_answer;
    if (c.joined) Join(); else component->LeavePipe();
    // The pipe's count runs on across the rows, so the checks below compare against this value.
    const int calls_before = pipe.calls();

    kvxhost::HostMessage* request = NewRequest();
    // Starts as the opposite of the expected result, so the check cannot pass on the initial
    // value.
    bool handed_over = !c.joined;
    std::string printed;
    EXPECT_EQ(Send(request, &handed_over, &printed, c.packet_id, c.mode),
              c.expected);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(handed_over, c.joined);
    // These checks also run for the notJoined row: the request is stamped even when there is no
    // pipe to take it.
    EXPECT_EQ(request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID), c.packet_id);
    EXPECT_EQ(request->IntAt(TAG_CALL_MODE, IDX_CALL_MODE), c.mode);
    EXPECT_EQ(request->TextAt(TAG_ROUTE, IDX_ROUTE_NAME), "agent-A");
    ASSERT_NE(request->FindItem(TAG_ROUTE), nullptr);
    // An unconfigured key must still be written, as an empty string, rather than left out of the
    // route.
    EXPECT_TRUE(request->FindItem(TAG_ROUTE)->HasString(IDX_ROUTE_SVRKEY));
    EXPECT_EQ(request->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY),
              c.svr_key != nullptr ? c.svr_key : "");
    // Handed over, the message is the pipe's (kept, not released); without
    // a pipe the endpoint releases it, once.
    EXPECT_EQ(request->releases(), c.joined ? 0 : 1);
    if (c.joined) {
      EXPECT_EQ(pipe.calls(), calls_before + 1);
      EXPECT_EQ(pipe.last_sender(),
                static_cast<IMessageService*>(component));
    } else {
      EXPECT_EQ(pipe.calls(), calls_before);
    }
  }
}

// ---------------------------------------------------------------------------
// Registration.

class RegistrationTest : public PipeEndpointTest {
 protected:
  // Register answers 0 in all the cases below, including a missing factory and a rejection by the
  // pipe. What it prints and what reaches the pipe are what tell the outcomes apart.
  std::string Register() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(hooks().Endpoint()->Register(), 0);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(RegistrationTest, NotJoinedCreatesNothing) {
  // With a factory in place, the missing pipe is the one reason for doing nothing. The empty
  // output shows that this case is silent, unlike a missing factory on a joined pipe.
  hooks().Setup()->msgFactory = &factory;
  EXPECT_EQ(Register(), "");
  EXPECT_EQ(factory.created(), 0);
}

TEST_F(RegistrationTest, NoFactoryOrNoMessagePrintsAndSendsNothing) {
  Join();
  EXPECT_EQ(Register(), kNullRegistration) << "no factory injected";
  hooks().Setup()->msgFactory = &factory;
  factory.fail_next_create(1);
  EXPECT_EQ(Register(), kNullRegistration) << "factory gave null";
  EXPECT_EQ(pipe.calls(), 0);
}

TEST_F(RegistrationTest, SendsAPreparedStampedMessageAndIgnoresTheAnswer) {
  component->SetName("agent-A");
  std::strcpy(hooks().Setup()->svrKey, "trade#7");
  hooks().Setup()->msgFactory = &factory;
  pipe.answer = -1;  // a rejection changes nothing
  Join();

  EXPECT_EQ(Register(), "");
  ASSERT_EQ(pipe.kept().size(), 1u);
  kvxhost::HostMessage* message = pipe.kept()[0];
  EXPECT_TRUE(message->prepared());
  EXPECT_EQ(message->prepare_a(), 2);
  EXPECT_EQ(message->prepare_b(), 2);
  EXPECT_EQ(message->TextAt(TAG_ROUTE, IDX_ROUTE_NAME), "agent-A");
  EXPECT_EQ(message->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY), "trade#7");
  // Unlike a request passed to Send, a registration carries neither a packet id nor a call mode.
  EXPECT_EQ(message->FindItem(TAG_PACKET_ID), nullptr);
  EXPECT_EQ(message->FindItem(TAG_CALL_MODE), nullptr);
  EXPECT_EQ(message->item_count(), 1) << "only the route is written";
  EXPECT_EQ(pipe.last_sender(), static_cast<IMessageService*>(component));
  // The pipe answered -1 yet still holds the message, so the endpoint must not release it on a
  // rejection.
  EXPECT_EQ(message->releases(), 0);
  EXPECT_EQ(hooks().SyncTable()->Count() + hooks().AsyncTable()->Count(), 0)
      << "no call waits for the registration";
}

}  // namespace
}  // namespace kvxtest
