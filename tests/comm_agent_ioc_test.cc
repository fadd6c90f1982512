// The configuration face: identity texts from the "pub" node, the "plugin"
// node, dependency services and the face's own lookup.
#include "plugin/comm_agent_ioc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "objects/services.h"
#include "support/alloc_hooks.h"
#include "support/fixtures.h"

namespace kvxtest {
namespace {

using Calls = std::vector<std::string>;

// The whole call log of the child must equal this list, so it fixes the order of the reads and
// that each attribute is read once. A second read of SvrName, say to fill both svrKey and svrName,
// would fail the comparison.
const Calls kChildCalls = {"GetAttr:SvrName", "GetAttr:SvrID",
                           "GetAttr:AppName", "GetAttr:AppID"};

class CommAgentIoCTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    ioc = hooks().IoC();
  }
  commagent::CCommAgentIoC* ioc = nullptr;
};

// ---------------------------------------------------------------------------
// "pub": identity texts.

struct IdentityCase {
  const char* label;
  bool has_app_info;
  // Attribute values; null: the attribute is absent and reads as null.
  const char* svr_name;
  const char* svr_id;
  const char* app_name;
  const char* app_id;
  std::string svr_key;
  std::string name;
  std::string app_key;
};

// These strings stand at namespace scope and ahead of kIdentityCases because the table keeps bare
// c_str() pointers into them. Objects in one source file are initialised in the order of their
// definition, so moving them below the table would have it read strings not yet built.
const std::string k36(36, 'a');
const std::string k30(30, 'b');
// The tail differs from the first 36 characters, so a cut in the wrong place shows up as a stray d
// or a missing c.
const std::string k40 = std::string(36, 'c') + "dddd";

// Each text holds at most 36 characters, and a key is cut after name, '#' and id are joined. In
// name30id10, 30 + 1 leaves room for 5 digits, hence "#01234"; in name36 the name fills the key
// and even the '#' is lost. An absent attribute is written as "(null)". Without an AppInfo child
// all three texts end up empty, whatever attribute values the row lists.
const IdentityCase kIdentityCases[] = {
    {"example", true, "trade", "7", "gw", "2", "trade#7", "trade", "gw#2"},
    {"name36", true, k36.c_str(), "7", "gw", "2", k36, k36, "gw#2"},
    {"name30id10", true, k30.c_str(), "0123456789", "gw", "2",
     k30 + "#01234", k30, "gw#2"},
    {"name40", true, k40.c_str(), "7", "gw", "2", k40.substr(0, 36),
     k40.substr(0, 36), "gw#2"},
    {"nullSvrId", true, "trade", nullptr, "gw", "2", "trade#(null)", "trade",
     "gw#2"},
    {"nullAll", true, nullptr, nullptr, nullptr, nullptr, "(null)#(null)",
     "(null)", "(null)#(null)"},
    {"noAppInfo", false, "trade", "7", "gw", "2", "", "", ""},
};

TEST_F(CommAgentIoCTest, PubBuildsIdentityTextsInOrderOfCalls) {
  for (const IdentityCase& c : kIdentityCases) {
    SCOPED_TRACE(c.label);
    // Texts left from an earlier node must not survive.
    std::strcpy(hooks().Setup()->svrKey, "stale#1");
    std::strcpy(hooks().Setup()->svrName, "stale");
    std::strcpy(hooks().Setup()->appKey, "stale#2");
    kvxtest::RecordingConfigNode node;
    // Stays null for a row without AppInfo, which also skips the checks on the child further down.
    kvxtest::RecordingConfigNode* app = nullptr;
    if (c.has_app_info) {
      app = node.AddChild("AppInfo");
      const std::pair<const char*, const char*> attrs[] = {
          {"SvrName", c.svr_name}, {"SvrID", c.svr_id},
          {"AppName", c.app_name}, {"AppID", c.app_id}};
      for (const auto& attr : attrs) {
        // An absent attribute is simply never set on the node; that is what makes GetAttrValue
        // answer null for it.
        if (attr.second != nullptr) app->SetAttr(attr.first, attr.second);
      }
    }

    // The answer is 1 for the row without AppInfo as well, so the result does not tell whether any
    // identity was found.
    EXPECT_EQ(ioc->SetConfig("pub", &node), 1);
    EXPECT_EQ(std::string(hooks().Setup()->svrKey), c.svr_key);
    EXPECT_EQ(std::string(hooks().Setup()->svrName), c.name);
    EXPECT_EQ(std::string(hooks().Setup()->appKey), c.app_key);
    EXPECT_EQ(hooks().Setup()->pubConfig, &node) << "retained";
    // Exact equality also rules out a second AddRef or a second lookup of the child. The node is
    // new in each iteration, so its log starts empty.
    EXPECT_EQ(node.calls(), (Calls{"AddRef", "GetChild:AppInfo"}));
    if (app != nullptr) {
      EXPECT_EQ(app->calls(), kChildCalls);
      EXPECT_EQ(app->add_refs(), 0) << "the child is not retained";
    }
    hooks().Setup()->pubConfig = nullptr;  // the node ends with this iteration
  }
}

// A host that hands back every attribute value in one buffer, overwritten
// by the next GetAttrValue on the node.
class ReusedBufferNode final : public ConfigObject {
 public:
  int32_t AddRef() override { return 1; }
  ConfigObject* GetChild(const char* name) override {
    // The node is its own AppInfo child, so all four attributes are read through the one buffer_.
    return std::strcmp(name, "AppInfo") == 0 ? this : nullptr;
  }
  const char* GetAttrValue(const char* name) override {
    const char* value = std::strcmp(name, "SvrName") == 0   ? "trade"
                        : std::strcmp(name, "SvrID") == 0   ? "7"
                        : std::strcmp(name, "AppName") == 0 ? "gw"
                                                            : "2";
    // Overwriting is the point of this class: a pointer kept from an earlier call now shows the
    // newer value. Code that collected all four pointers first and formatted afterwards would see
    // "2" everywhere and build "2#2" instead of "trade#7".
    std::snprintf(buffer_, sizeof(buffer_), "%s", value);
    return buffer_;
  }

 private:
  char buffer_[64] = {};
};

TEST_F(CommAgentIoCTest, AttributeValuesAreCopiedBeforeTheNextIsAskedFor) {
  ReusedBufferNode node;
  EXPECT_EQ(ioc->SetConfig("pub", &node), 1);
  EXPECT_EQ(std::string(hooks().Setup()->svrKey), "trade#7");
  EXPECT_EQ(std::string(hooks().Setup()->svrName), "trade");
  EXPECT_EQ(std::string(hooks().Setup()->appKey), "gw#2");
  hooks().Setup()->pubConfig = nullptr;
}

TEST_F(CommAgentIoCTest, PubIdentityIsStampedOnEverySend) {
  kvxtest::RecordingConfigNode node;
  kvxtest::RecordingConfigNode* app = node.AddChild("AppInfo");
  app->SetAttr("SvrName", "trade");
  app->SetAttr("SvrID", "7");
  ioc->SetConfig("pub", &node);
  // The message has to reach the fixture's pipe, whose kept() list is where the stamped text is
  // read back.
  Join();
  // Flag 4 makes the send one-way. Such a send draws no packet id and returns 0 on success, where
  // an ordinary asynchronous send returns its id.
  EXPECT_EQ(agent->AsynSendMsg(NewRequest(), 4), 0);
  ASSERT_EQ(pipe.kept().size(), 1u);
  EXPECT_EQ(pipe.kept()[0]->TextAt(commagent::TAG_ROUTE,
                                   commagent::IDX_ROUTE_SVRKEY),
            "trade#7");
}

// ---------------------------------------------------------------------------
// "plugin", other keys and null nodes.

TEST_F(CommAgentIoCTest, PluginIsRetainedWithOneAddRefAndReplacedByTheNext) {
  kvxtest::RecordingConfigNode first;
  kvxtest::RecordingConfigNode second;
  EXPECT_EQ(ioc->SetConfig("plugin", &first), 1);
  EXPECT_EQ(hooks().Setup()->pluginConfig, &first);
  // No GetChild appears here: storing the node is all that happens at this point, and its "args"
  // child is looked up only at initialisation.
  EXPECT_EQ(first.calls(), Calls{"AddRef"});
  EXPECT_EQ(ioc->SetConfig("plugin", &second), 1);
  EXPECT_EQ(hooks().Setup()->pluginConfig, &second);
  EXPECT_EQ(second.calls(), Calls{"AddRef"});
  EXPECT_EQ(first.calls(), Calls{"AddRef"}) << "the old node is left alone";
  EXPECT_EQ(hooks().Setup()->pubConfig, nullptr);
}

TEST_F(CommAgentIoCTest, OtherKeysAndNullNodesChangeNothing) {
  std::strcpy(hooks().Setup()->svrKey, "kept#1");
  // Near misses in case, a trailing space and a longer word show that a key must match as a whole
  // and exactly. "args" is the name of a child of the plugin node, not a key.
  const char* const keys[] = {"Plugin", "PUB", "PLUGIN", "Pub", "pub ",
                              "plugins", "", "args", nullptr};
  for (const char* key : keys) {
    SCOPED_TRACE(key != nullptr ? key : "(null key)");
    kvxtest::RecordingConfigNode node;
    // The child gives a wrongly accepted "pub" something to find, so the mistake would show both
    // in the node's calls and in svrKey.
    node.AddChild("AppInfo")->SetAttr("SvrName", "x");
    EXPECT_EQ(ioc->SetConfig(key, &node), 1);
    EXPECT_TRUE(node.calls().empty());
  }
  // With a null node even a valid key leaves svrKey at "kept#1": the texts are neither cleared nor
  // rebuilt.
  for (const char* key : {"plugin", "pub"}) {
    EXPECT_EQ(ioc->SetConfig(key, nullptr), 1) << key;
  }
  EXPECT_EQ(hooks().Setup()->pluginConfig, nullptr);
  EXPECT_EQ(hooks().Setup()->pubConfig, nullptr);
  EXPECT_STREQ(hooks().Setup()->svrKey, "kept#1");
}

// ---------------------------------------------------------------------------
// Dependency services.

TEST_F(CommAgentIoCTest, EachIdentifierFillsAndEmptiesItsOwnField) {
  // Only the addresses of these two integers matter; they stand for services that the test never
  // calls.
  int core = 0;
  int pack = 0;
  // Reads all four fields anew on each call, in the same order as services below. Comparing the
  // whole vector shows that the right field changed and the other three did not.
  auto fields = [&] {
    return std::vector<const void*>{hooks().Setup()->coreSvr, hooks().Setup()->msgFactory,
                                    hooks().Setup()->packSvr, hooks().Setup()->logSvr};
  };
  const std::pair<const char*, void*> services[] = {
      {COMMAGENT_SVR_CORE, &core},
      {COMMAGENT_SVR_MSGFACTORY, static_cast<ESBMsgFactory*>(&factory)},
      {COMMAGENT_SVR_PACK, &pack},
      {COMMAGENT_SVR_LOG, static_cast<LogService*>(&log)},
  };
  std::vector<const void*> expected(4, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(services[i].first);
    EXPECT_EQ(ioc->SetDependSvr(services[i].first, services[i].second), 1);
    // After the second round, for example, expected is {&core, &factory, null, null}.
    expected[i] = services[i].second;
    EXPECT_EQ(fields(), expected);
  }

  const char* const unknown[] = {"com.quorvel.mosra.LOG",
                                 "com.quorvel.mosra.log2", "com.quorvel.mosra",
                                 "", nullptr};
  for (const char* id : unknown) {
    // The service passed is &core, so an identifier wrongly taken for the log's would replace &log
    // and break the comparison.
    EXPECT_EQ(ioc->SetDependSvr(id, &core), 1);
    EXPECT_EQ(fields(), expected) << (id != nullptr ? id : "(null id)");
  }

  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(services[i].first);
    EXPECT_EQ(ioc->SetDependSvr(services[i].first, nullptr), 1);
    expected[i] = nullptr;
    EXPECT_EQ(fields(), expected);
  }
}

TEST_F(CommAgentIoCTest, InjectedLogRecordsAFailedSlotAcquisitionOnce) {
  Join();
  ioc->SetDependSvr(COMMAGENT_SVR_LOG, static_cast<LogService*>(&log));
  ESBMessage* out = nullptr;
  // Made before the failure is armed; otherwise an allocation for the request itself could be the
  // one that fails.
  kvxhost::HostMessage* request = NewRequest();
  FailNthAllocation(1);
  EXPECT_EQ(agent->SynSendRecvMsg(request, &out, 0), -1);
  // The outcome is read while the failure is still armed, and the failure is disarmed before any
  // assertion, so that the test framework's own allocations cannot be hit.
  const bool injected = FailureInjected();
  FailNthAllocation(0);
  ASSERT_TRUE(injected);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // The asynchronous path logs this same text, so the text does not tell which of the two calls
  // failed.
  EXPECT_EQ(records[0].text, "CCommAgentImpl::SynSendRecvMsg");
  EXPECT_EQ(records[0].level, 2);

  // Emptying the field must stop the logging without changing the result: the next failure still
  // answers -1, but the count of records stays at 1.
  ioc->SetDependSvr(COMMAGENT_SVR_LOG, nullptr);
  request = NewRequest();
  FailNthAllocation(1);
  EXPECT_EQ(agent->AsynSendMsg(request, 0), -1);
  FailNthAllocation(0);
  EXPECT_EQ(log.records().size(), 1u) << "an emptied log is not written";
}

}  // namespace
}  // namespace kvxtest
