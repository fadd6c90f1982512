// The management face: the function table and its list, lifecycle events,
// the face's lookup, and the initialisation entry point.
#include "manage/comm_agent_mgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commagent/plugin_info.h"
#include "objects/services.h"
#include "plugin/comm_agent_ioc.h"
#include "support/fixtures.h"
#include "support/plugin_library.h"

namespace kvxtest {
namespace {

using commagent::CCommAgentMgr;
using Rows = std::vector<std::vector<std::string>>;

// Each handler leaves its own word in the reply and returns its own number, so a test can tell
// from either one which handler ran.
int32_t Answers7(CCommAgentMgr*, RequestUnpacker*, ReplyPacker* reply) {
  reply->AddStr("seven");
  return 7;
}
int32_t Answers8(CCommAgentMgr*, RequestUnpacker*, ReplyPacker* reply) {
  reply->AddStr("eight");
  return 8;
}

class CommAgentMgrTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    mgr = hooks().Mgr();
  }
  // Passes the number the way a host does, as the "function_id" field of a request, and hands back
  // whatever ProcessRequest answers.
  int32_t Run(int32_t number, kvxhost::HostReply* reply) {
    kvxhost::HostRequest request;
    request.Set("function_id", number);
    return mgr->ProcessRequest(&request, reply);
  }
  Rows List() {
    kvxhost::HostReply reply;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns Rows.
    EXPECT_EQ(Run(0, &reply), 0);
    return reply.Rows();
  }

  CCommAgentMgr* mgr = nullptr;
};

// ---------------------------------------------------------------------------
// The function list.

TEST_F(CommAgentMgrTest, ListHasTwoColumnsAndOneRowPerFunction) {
  // Nothing is registered here, so the single row shows that function 0, the list itself, is
  // present from the start.
  kvxhost::HostReply reply;
  EXPECT_EQ(Run(0, &reply), 0);
  ASSERT_EQ(reply.fields().size(), 2u);
  const char* const names[] = {"function_id", "function_name"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reply.fields()[i].name, names[i]);
    // Both columns are declared as 'S', although the value stored under the first one is an
    // integer.
    EXPECT_EQ(reply.fields()[i].type, 'S');
    EXPECT_EQ(reply.fields()[i].width, 255);
    EXPECT_EQ(reply.fields()[i].scale, 4);
  }
  ASSERT_EQ(reply.values().size(), 2u);
  EXPECT_TRUE(reply.values()[0].is_int) << "the number goes in as an integer";
  EXPECT_EQ(reply.values()[0].integer, 0);
  EXPECT_FALSE(reply.values()[1].is_int);
  EXPECT_EQ(reply.values()[1].text, "GetFuncList");
}

// The bits 0xFFFFFFFF are -1 as a signed number and would sort ahead of 0; taken as unsigned they
// are 4294967295 and come last. The row still prints "-1", so only the order is unsigned.
TEST_F(CommAgentMgrTest, ListOrdersNumbersAsUnsigned) {
  const commagent::FunctionHandler list = mgr->FindFunction(0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(mgr->RegisterFunction(5, &Answers7, "Five"), 0);
  // Registering 0 again with its own handler must not add a second row, and registering it after 5
  // shows that the order of registration does not decide the order of the list.
  EXPECT_EQ(mgr->RegisterFunction(0, list, "GetFuncList"), 0);
  EXPECT_EQ(mgr->RegisterFunction(static_cast<int32_t>(0xFFFFFFFFu), &Answers8,
                                  "Last"),
            0);
  EXPECT_EQ(List(), (Rows{{"0", "GetFuncList"}, {"5", "Five"}, {"-1", "Last"}}));
}

TEST_F(CommAgentMgrTest, ReRegistrationReplacesHandlerAndName) {
  mgr->RegisterFunction(5, &Answers7, "Seven");
  mgr->RegisterFunction(5, &Answers8, "Eight");
  kvxhost::HostReply reply;
  EXPECT_EQ(Run(5, &reply), 8) << "the handler's answer is passed back";
  EXPECT_EQ(reply.values().size(), 1u);
  EXPECT_EQ(reply.values()[0].text, "eight");
  EXPECT_EQ(List(), (Rows{{"0", "GetFuncList"}, {"5", "Eight"}}));
}

TEST_F(CommAgentMgrTest, UnknownNumbersAnswerMinusOneAndLeaveTheReply) {
  mgr->RegisterFunction(5, &Answers7, "Five");
  // The numbers lie on both sides of the registered 0 and 5, so a lookup that settled for the
  // nearest entry would be caught.
  for (int32_t number : {1, -1, 4, 6}) {
    kvxhost::HostReply reply;
    EXPECT_EQ(Run(number, &reply), -1) << number;
    EXPECT_TRUE(reply.empty()) << number;
  }
  kvxhost::HostReply reply;
  EXPECT_EQ(mgr->ProcessRequest(nullptr, &reply), -1);
  EXPECT_TRUE(reply.empty());
  // A request for a function that exists, with nowhere to put its result.
  for (int32_t number : {0, 5}) {
    kvxhost::HostRequest request;
    request.Set("function_id", number);
    EXPECT_EQ(mgr->ProcessRequest(&request, nullptr), -1) << number;
  }
}

// ---------------------------------------------------------------------------
// Events.

TEST_F(CommAgentMgrTest, EventOneRegistersOnceWithTheNextPipe) {
  component->SetName("agent-A");
  std::strcpy(hooks().Setup()->svrKey, "trade#7");
  // Set directly in the shared setup, not through SetDependSvr, which keeps this test independent
  // of the configuration face.
  hooks().Setup()->msgFactory = &factory;
  Join();
  EXPECT_EQ(mgr->OnEvent(1, 0, 0, nullptr), 1);
  ASSERT_EQ(pipe.kept().size(), 1u);
  kvxhost::HostMessage* message = pipe.kept()[0];
  EXPECT_EQ(message->prepare_a(), 2);
  EXPECT_EQ(message->prepare_b(), 2);
  EXPECT_EQ(message->TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME),
            "agent-A");
  EXPECT_EQ(
      message->TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY),
      "trade#7");
  // The sender is compared as an IMessageService pointer, the type the pipe receives, because the
  // component's own address may differ from that of its base.
  EXPECT_EQ(pipe.last_sender(), static_cast<IMessageService*>(component));
  EXPECT_EQ(factory.created(), 1);
}

TEST_F(CommAgentMgrTest, OtherEventsDoNothing) {
  // Factory and pipe are both in place, so a wrongly handled event could really create and send a
  // message; without them the zero counts below would prove nothing.
  hooks().Setup()->msgFactory = &factory;
  Join();
  for (int32_t type : {0, 2, 99, -1}) {
    // The answer is 1 as for event 1, so only the counts tell whether anything was done.
    EXPECT_EQ(mgr->OnEvent(type, 1, 1, &pipe), 1) << type;
  }
  EXPECT_EQ(pipe.calls(), 0);
  EXPECT_EQ(factory.created(), 0);
}

// ---------------------------------------------------------------------------
// Initialisation, called as the host calls it.

TEST_F(CommAgentMgrTest, InitLooksUpArgsOfThePluginNodeOnly) {
  // A component of the loaded library, configured through its IoC face and
  // initialised through the library's export.
  const PluginExports& plugin = Plugin();
  ASSERT_TRUE(plugin.complete()) << plugin.error;
  IMessageService* loaded = plugin.instance();
  ASSERT_NE(loaded, nullptr);
  void* face = nullptr;
  ASSERT_EQ(loaded->QueryInterface(COMMAGENT_IID_IOC, &face), 1);
  // The face arrives as void*, so this cast relies on QueryInterface having stored it as an IIoC
  // pointer.
  IIoC* ioc = static_cast<IIoC*>(face);

  RecordingConfigNode pub;
  RecordingConfigNode* app = pub.AddChild("AppInfo");
  ioc->SetConfig("pub", &pub);
  // These copies are taken after SetConfig, which itself calls AddRef and looks up AppInfo. Any
  // later difference therefore comes from init.
  const auto pub_calls = pub.calls();
  const auto app_calls = app->calls();

  // Without a "plugin" node nothing is asked of any node.
  EXPECT_EQ(plugin.init(loaded, nullptr), 0);
  EXPECT_EQ(pub.calls(), pub_calls);
  EXPECT_EQ(app->calls(), app_calls);

  RecordingConfigNode config;
  config.AddChild("args");
  ioc->SetConfig("plugin", &config);
  // Any non-null address serves as the argument; its content plays no part in the checks.
  int argument = 0;
  EXPECT_EQ(plugin.init(loaded, &argument), 0);
  // AddRef stems from SetConfig and the single GetChild from init, which thus asks the plugin node
  // once and for "args" only.
  EXPECT_EQ(config.calls(),
            (std::vector<std::string>{"AddRef", "GetChild:args"}));
  EXPECT_EQ(pub.calls(), pub_calls);

  // A null component is tolerated and gives the same 0 as a successful initialisation.
  EXPECT_EQ(plugin.init(nullptr, &argument), 0);
  // Gives back the component obtained from instance() while pub and config, whose addresses it was
  // handed, are still in scope.
  loaded->Release();
}

}  // namespace
}  // namespace kvxtest
