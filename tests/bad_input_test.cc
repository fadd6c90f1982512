// Bad and extreme input at every entry of the component: null messages and
// locations, every packet type against every call mode, packet ids at the
// edges of their range, and over-long or null names, keys and attributes.
// Each case must be handled as promised, release every message exactly
// once, and print nothing but the diagnostics it promises: standard output
// is captured for every test and compared whole.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "manage/comm_agent_mgr.h"
#include "plugin/comm_agent_ioc.h"
#include "commagent/plugin_info.h"
#include "support/fixtures.h"
#include "support/plugin_library.h"

namespace kvxtest {
namespace {

using commagent::CALL_ASYNC;
using commagent::CALL_SYNC;
using commagent::PendingCall;
using kvxtest::RecordingConfigNode;
using kvxhost::HostMessage;

class BadInputTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_output)
        << "standard output";
    ComponentTest::TearDown();
  }

  // Hands the component an answer, as a host thread would.
  HostMessage* Deliver(int32_t type, int32_t id, int32_t mode) {
    HostMessage* answer = MakeAnswer(factory, id, mode, type);
    EXPECT_EQ(component->HandleMessage(answer, &pipe), 0);
    return answer;
  }

  std::string expected_output;
  HostMessage sentinel{nullptr};  // what out holds before a call
};

TEST_F(BadInputTest, NullMessagesAndLocationsFailWithoutSideEffects) {
  Join();
  EXPECT_EQ(component->HandleMessage(nullptr, &pipe), 0);
  EXPECT_EQ(component->HandleMessage(nullptr, nullptr), 0);

  ESBMessage* out = &sentinel;
  EXPECT_EQ(agent->SynSendRecvMsg(nullptr, &out, 0), -1);
  EXPECT_EQ(agent->AsynSendMsg(nullptr, 0), -1);
  EXPECT_EQ(agent->AsynSendMsg(nullptr, commagent::FLAG_ONEWAY), -1);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(pipe.calls(), 0);
  EXPECT_EQ(hooks().PacketIds()->Last(), 0) << "no packet id is used up";

  // A call with nowhere to put its answer cannot succeed; the request it
  // was given is disposed of, unsent.
  HostMessage* request = factory.NewMessage();
  EXPECT_EQ(agent->SynSendRecvMsg(request, nullptr, 0), -1);
  EXPECT_EQ(request->releases(), 1);
  EXPECT_EQ(pipe.calls(), 0);

  // A collection without a location leaves the call pending and
  // collectable.
  const int32_t id = agent->AsynSendMsg(factory.NewMessage(), 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(agent->AsynRecvMsg(id, nullptr, 0), -1);
  HostMessage* answer = Deliver(1, id, CALL_ASYNC);
  EXPECT_EQ(agent->AsynRecvMsg(id, nullptr, 0), -1);
  EXPECT_EQ(answer->releases(), 0) << "the answer stays in its slot";
  ASSERT_EQ(agent->AsynRecvMsg(id, &out, 0), 0);
  EXPECT_EQ(out, answer);
  out->Release();
}

// For each packet type and call mode, one answer goes to a pending
// synchronous call (delivered inside its send) and one to a pending
// asynchronous call, both with that type and mode. Only types 1 and 3 are
// answers, and only the mode of the call's own table pairs.
TEST_F(BadInputTest, EveryPacketTypeAgainstEveryCallMode) {
  Join();
  const int32_t kTypes[] = {-1, 0, 1, 2, 3, 4};
  const int32_t kModes[] = {-1, 0, 1, 2, 3, 4, INT_MIN};
  for (int32_t type : kTypes) {
    for (int32_t mode : kModes) {
      SCOPED_TRACE("type " + std::to_string(type) + ", mode " +
                   std::to_string(mode));
      const bool answer_type = type == 1 || type == 3;
      const int32_t async_id = agent->AsynSendMsg(factory.NewMessage(), 0);
      ASSERT_GT(async_id, 0);

      HostMessage* to_sync = nullptr;
      HostMessage* to_async = nullptr;
      int32_t releases_at_once[2] = {-1, -1};
      pipe.handler = [&](ESBMessage* m, IMessageService*) {
        auto* request = static_cast<HostMessage*>(m);
        to_sync = Deliver(type, PacketIdOf(request), mode);
        releases_at_once[0] = to_sync->releases();
        to_async = Deliver(type, async_id, mode);
        releases_at_once[1] = to_async->releases();
        request->Release();
        return 0;
      };
      ESBMessage* out = &sentinel;
      const int32_t rc = agent->SynSendRecvMsg(factory.NewMessage(), &out, 0);
      pipe.handler = nullptr;

      const bool sync_pairs = answer_type && mode == CALL_SYNC;
      const bool async_pairs = answer_type && mode == CALL_ASYNC;
      EXPECT_EQ(releases_at_once[0], sync_pairs ? 0 : 1);
      EXPECT_EQ(releases_at_once[1], async_pairs ? 0 : 1);
      if (sync_pairs) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, to_sync);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, &sentinel);
      }
      if (rc == 0) out->Release();

      ESBMessage* collected = &sentinel;
      const int32_t collect = agent->AsynRecvMsg(async_id, &collected, 0);
      if (async_pairs) {
        EXPECT_EQ(collect, 0);
        EXPECT_EQ(collected, to_async);
      } else {
        EXPECT_EQ(collect, -1);
        EXPECT_EQ(collected, &sentinel);
      }
      if (collect == 0) collected->Release();
      EXPECT_EQ(to_sync->releases(), 1);
      EXPECT_EQ(to_async->releases(), 1);
    }
  }
  // Every call ended: two slots were enough for the whole sweep.
  EXPECT_EQ(hooks().SyncTable()->Count(), 1);
  EXPECT_EQ(hooks().AsyncTable()->Count(), 1);
}

// Ids a call can hold, at the ends of the range, pair in both tables.
TEST_F(BadInputTest, EdgeIdsThatCallsCanHoldPair) {
  Join();
  const struct {
    int32_t last_before;  // the counter before the call
    int32_t id;           // the id the call gets
  } kRows[] = {{0, 1}, {INT_MAX, 1}, {INT_MAX - 1, INT_MAX}};
  for (const auto& row : kRows) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    hooks().PacketIds()->SetLast(row.last_before);
    const int32_t async_id = agent->AsynSendMsg(factory.NewMessage(), 0);
    EXPECT_EQ(async_id, row.id);
    HostMessage* async_answer = Deliver(3, row.id, CALL_ASYNC);
    ESBMessage* out = &sentinel;
    ASSERT_EQ(agent->AsynRecvMsg(row.id, &out, 0), 0);
    EXPECT_EQ(out, async_answer);
    out->Release();

    hooks().PacketIds()->SetLast(row.last_before);
    HostMessage* sync_answer = nullptr;
    pipe.handler = [&](ESBMessage* m, IMessageService*) {
      auto* request = static_cast<HostMessage*>(m);
      EXPECT_EQ(PacketIdOf(request), row.id);
      sync_answer = Deliver(1, PacketIdOf(request), CALL_SYNC);
      request->Release();
      return 0;
    };
    out = &sentinel;
    EXPECT_EQ(agent->SynSendRecvMsg(factory.NewMessage(), &out, 0), 0);
    pipe.handler = nullptr;
    EXPECT_EQ(out, sync_answer);
    if (out != &sentinel) out->Release();
  }
}

// Ids no call can hold never pair: not with a call in flight, nor with a
// slot whose call has ended (it holds -1) or a slot never used (it holds 0).
TEST_F(BadInputTest, EdgeIdsThatNoCallHoldsNeverPair) {
  using Call = commagent::PendingCallTable::Call;
  std::vector<std::pair<commagent::PendingCallTable*, Call>> pending;
  for (commagent::PendingCallTable* table :
       {hooks().SyncTable(), hooks().AsyncTable()}) {
    Call ended;
    Call held;
    ASSERT_TRUE(table->Begin(&ended));
    ASSERT_TRUE(table->Begin(&held));
    table->Settle(ended, MOSRA2::EVENT_TIMEOUT, nullptr);
    ASSERT_EQ(ended.slot->packetId.load(), -1);
    pending.emplace_back(table, held);
  }
  for (int32_t id : {0, -1, INT_MIN}) {
    for (int32_t mode : {CALL_SYNC, CALL_ASYNC}) {
      SCOPED_TRACE("id " + std::to_string(id) + ", mode " +
                   std::to_string(mode));
      HostMessage* answer = Deliver(1, id, mode);
      EXPECT_EQ(answer->releases(), 1);
    }
    ESBMessage* out = &sentinel;
    EXPECT_EQ(agent->AsynRecvMsg(id, &out, 0), -1);
    EXPECT_EQ(out, &sentinel);
  }
  for (auto& [table, call] : pending) {
    EXPECT_EQ(call.slot->reply, nullptr);
    EXPECT_EQ(call.slot->inUse, 1) << "no collection ended the call";
    table->Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
  }
}

// Only the bit of value 4 of the flags counts, whatever the others are.
TEST_F(BadInputTest, FlagsAtTheEdges) {
  Join();
  const struct {
    int32_t flags;
    bool one_way;
  } kRows[] = {{INT_MIN, false}, {-1, true}, {INT_MAX, true},
               {~4, false}, {INT_MIN | 4, true}};
  int32_t next_id = 1;
  for (const auto& row : kRows) {
    SCOPED_TRACE("flags " + std::to_string(row.flags));
    const int32_t rc = agent->AsynSendMsg(factory.NewMessage(), row.flags);
    const HostMessage* sent = pipe.kept().back();
    if (row.one_way) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(PacketIdOf(sent), 0);
      EXPECT_EQ(CallModeOf(sent), commagent::CALL_ONEWAY);
    } else {
      EXPECT_EQ(rc, next_id++);
      EXPECT_EQ(CallModeOf(sent), CALL_ASYNC);
    }
  }
  EXPECT_EQ(hooks().AsyncTable()->Count(), 2);
}

TEST_F(BadInputTest, NamesOfAnyLengthAndNullNames) {
  const struct {
    const char* what;
    std::string text;
    bool null;
    size_t kept;
  } kRows[] = {
      {"null", "", true, 0},
      {"empty", "", false, 0},
      {"254", std::string(254, 'a'), false, 254},
      {"255", std::string(255, 'b'), false, 254},
      {"10000", std::string(10000, 'c'), false, 254},
  };
  Join();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    component->SetName(row.null ? nullptr : row.text.c_str());
    EXPECT_EQ(std::string(component->GetName()), row.text.substr(0, row.kept));
    // The cut name is what goes out with a message.
    agent->AsynSendMsg(factory.NewMessage(), commagent::FLAG_ONEWAY);
    EXPECT_EQ(pipe.kept().back()->TextAt(commagent::TAG_ROUTE,
                                          commagent::IDX_ROUTE_NAME),
              row.text.substr(0, row.kept));
  }
}

TEST_F(BadInputTest, ConfigurationWithBadKeysAndAttributes) {
  IIoC* ioc = hooks().IoC();
  RecordingConfigNode untouched;
  const std::string long_key = "pub" + std::string(500, 'k');
  for (const char* key : {static_cast<const char*>(nullptr), "",
                          long_key.c_str(), "pu", "plugin\t"}) {
    EXPECT_EQ(ioc->SetConfig(key, &untouched), 1);
  }
  EXPECT_EQ(ioc->SetConfig("pub", nullptr), 1);
  EXPECT_EQ(ioc->SetConfig(nullptr, nullptr), 1);
  EXPECT_TRUE(untouched.calls().empty()) << "a key that matches nothing";
  EXPECT_EQ(hooks().Setup()->pubConfig, nullptr);
  EXPECT_EQ(hooks().Setup()->pluginConfig, nullptr);

  const std::string huge(1000, 'h');
  const std::string x36(36, 'x');
  const struct {
    const char* what;
    const char* svr_name;  // null: the attribute is absent
    const char* svr_id;
    const char* app_name;
    const char* app_id;
    std::string key, name, app;
  } kRows[] = {
      {"all absent", nullptr, nullptr, nullptr, nullptr, "(null)#(null)",
       "(null)", "(null)#(null)"},
      {"all empty", "", "", "", "", "#", "", "#"},
      {"all huge", huge.c_str(), huge.c_str(), huge.c_str(), huge.c_str(),
       huge.substr(0, 36), huge.substr(0, 36), huge.substr(0, 36)},
      {"empty name, huge id", "", huge.c_str(), nullptr, "1",
       "#" + huge.substr(0, 35), "", "(null)#1"},
      {"36 and absent", x36.c_str(), nullptr, x36.c_str(), nullptr, x36, x36,
       x36},
  };
  // The component retains every node it is given: they outlive the loop.
  std::deque<RecordingConfigNode> nodes;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    RecordingConfigNode& pub = nodes.emplace_back();
    RecordingConfigNode* app = pub.AddChild("AppInfo");
    if (row.svr_name) app->SetAttr("SvrName", row.svr_name);
    if (row.svr_id) app->SetAttr("SvrID", row.svr_id);
    if (row.app_name) app->SetAttr("AppName", row.app_name);
    if (row.app_id) app->SetAttr("AppID", row.app_id);
    EXPECT_EQ(ioc->SetConfig("pub", &pub), 1);
    for (const char* field :
         {hooks().Setup()->svrKey, hooks().Setup()->svrName, hooks().Setup()->appKey}) {
      EXPECT_NE(std::memchr(field, 0, 37), nullptr) << "ends within its width";
    }
    EXPECT_EQ(std::string(hooks().Setup()->svrKey), row.key);
    EXPECT_EQ(std::string(hooks().Setup()->svrName), row.name);
    EXPECT_EQ(std::string(hooks().Setup()->appKey), row.app);
  }

  // Service identifiers that match nothing change nothing.
  const std::string long_id = std::string(COMMAGENT_SVR_LOG) + "x";
  EXPECT_EQ(ioc->SetDependSvr(nullptr, &log), 1);
  EXPECT_EQ(ioc->SetDependSvr(long_id.c_str(), &log), 1);
  EXPECT_EQ(ioc->SetDependSvr("com.quorvel.mosra.lo", &log), 1);
  EXPECT_EQ(hooks().Setup()->logSvr, nullptr);
  EXPECT_EQ(hooks().Setup()->coreSvr, nullptr);
  EXPECT_EQ(hooks().Setup()->packSvr, nullptr);
  EXPECT_EQ(hooks().Setup()->msgFactory, nullptr);
}

TEST_F(BadInputTest, ManagementWithEdgeNumbers) {
  IManager* mgr = hooks().Mgr();
  kvxhost::HostReply untouched;
  EXPECT_EQ(mgr->ProcessRequest(nullptr, &untouched), -1);
  for (int32_t number : {-1, 1, INT_MAX, INT_MIN}) {
    kvxhost::HostRequest request;
    request.Set("function_id", number);
    EXPECT_EQ(mgr->ProcessRequest(&request, &untouched), -1) << number;
  }
  EXPECT_TRUE(untouched.empty());
  kvxhost::HostRequest list;  // no field at all reads as 0
  kvxhost::HostReply reply;
  EXPECT_EQ(mgr->ProcessRequest(&list, &reply), 0);
  EXPECT_EQ(reply.Rows().size(), 1u);

  Join();
  for (int32_t type : {INT_MIN, -1, 0, 2, INT_MAX}) {
    EXPECT_EQ(mgr->OnEvent(type, INT_MIN, INT_MAX, nullptr), 1) << type;
  }
  EXPECT_EQ(pipe.calls(), 0);
  // Registration without a factory: the one diagnostic, nothing sent.
  EXPECT_EQ(mgr->OnEvent(1, 0, 0, nullptr), 1);
  EXPECT_EQ(pipe.calls(), 0);
  expected_output =
      "Proc[Get a NULL ESBMessage from ESBMsgFactory when register to "
      "NextPipe]\n";
  ASSERT_TRUE(Plugin().complete()) << Plugin().error;
  EXPECT_EQ(Plugin().init(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace kvxtest
