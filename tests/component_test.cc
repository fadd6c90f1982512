// Interface lookup, lifetime and the component's own simple operations, as
// the host reaches them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "manage/comm_agent_mgr.h"
#include "objects/services.h"
#include "plugin/comm_agent_ioc.h"
#include "support/fixtures.h"

namespace kvxtest {
namespace {

using commagent::CCommAgentImpl;
using commagent::FLAG_ONEWAY;

// ---------------------------------------------------------------------------
// The contract every face keeps: the names it answers and what each gives,
// what a name it does not answer does to `out`, and reference counts that
// count nothing. One row per face and one table of names; every name is
// asked of every face.

enum class Face { kComponent, kIoC, kManager, kAgent };
enum class Gives { kComponent, kAgent, kIoC, kManager };

struct FaceContract {
  Face face;
  const char* label;
  // The names the face answers (with 1), and what each stores in out.
  std::vector<std::pair<std::string, Gives>> answers;
  // Any other name answers 0 and stores null in out, or leaves it as it was.
  bool miss_stores_null;
  // What AddRef and Release answer (the component's Release is not asked:
  // it ends the component, below).
  int32_t ref_answer;
};

const FaceContract kFaces[] = {
    {Face::kComponent, "component",
     {{"com.quorvel.mosra.messageservice", Gives::kComponent},
      {"commagent", Gives::kComponent},
      {"iCommAgent", Gives::kAgent},
      {"com.quorvel.mosra.IoC", Gives::kIoC},
      {"com.quorvel.mosra.Manager", Gives::kManager}},
     false, 1},
    {Face::kIoC, "ioc",
     {{"commagent", Gives::kComponent}, {"com.quorvel.mosra.IoC", Gives::kIoC}},
     true, 1},
    {Face::kManager, "manager",
     {{"commagent", Gives::kComponent},
      {"com.quorvel.mosra.Manager", Gives::kManager}},
     true, 1},
    {Face::kAgent, "agent", {}, false, 0},
};

const std::string kOverlongName =
    std::string(COMMAGENT_IID_COMMAGENT) + std::string(1000, 'x');

struct NameCase {
  const char* label;  // for the test's name
  const char* name;   // may be null
};

// Every name any face answers, then near misses: case, a missing or an
// extra character, empty, null and over-long.
const NameCase kNames[] = {
    {"messageservice", "com.quorvel.mosra.messageservice"},
    {"commagent", "commagent"},
    {"iCommAgent", "iCommAgent"},
    {"IoC", "com.quorvel.mosra.IoC"},
    {"Manager", "com.quorvel.mosra.Manager"},
    {"ICommAgent", "ICommAgent"},
    {"CommAgent", "CommAgent"},
    {"COMMAGENT", "COMMAGENT"},
    {"iCommAgen", "iCommAgen"},
    {"commagentNewline", "commagent\n"},
    {"empty", ""},
    {"null", nullptr},
    {"overlong", kOverlongName.c_str()},
};

// Printed by GoogleTest beside each case (and so in CTest's names): stable
// from build to build.
void PrintTo(const FaceContract& face, std::ostream* os) { *os << face.label; }
void PrintTo(const NameCase& asked, std::ostream* os) {
  if (asked.name == nullptr) {
    *os << "(null name)";
  } else {
    *os << '"' << std::string(asked.name).substr(0, 40) << '"';
  }
}

class FaceContractTest : public ComponentTest {
 protected:
  IKnown* FaceOf(Face f) {
    switch (f) {
      case Face::kComponent: return component;
      case Face::kIoC: return hooks().IoC();
      case Face::kManager: return hooks().Mgr();
      case Face::kAgent: return hooks().Agent();
    }
    return nullptr;
  }
  void* Given(Gives g) {
    switch (g) {
      case Gives::kComponent: return static_cast<IMessageService*>(component);
      case Gives::kAgent: return static_cast<ICommAgent*>(hooks().Agent());
      case Gives::kIoC: return static_cast<IIoC*>(hooks().IoC());
      case Gives::kManager: return static_cast<IManager*>(hooks().Mgr());
    }
    return nullptr;
  }
  // One operation of the face's own, answered as on a new face.
  void ExpectStillUsable(Face f) {
    switch (f) {
      case Face::kComponent:
        EXPECT_EQ(component->GetServiceKind(), 7);
        break;
      case Face::kIoC: {
        RecordingConfigNode node;
        EXPECT_EQ(hooks().IoC()->SetConfig("plugin", &node), 1);
        EXPECT_EQ(hooks().Setup()->pluginConfig, &node);
        hooks().Setup()->pluginConfig = nullptr;  // the node ends here
        break;
      }
      case Face::kManager: {
        EXPECT_EQ(hooks().Mgr()->Reserved1(42), 0);
        kvxhost::HostRequest request;
        request.Set("function_id", 0);
        kvxhost::HostReply reply;
        EXPECT_EQ(hooks().Mgr()->ProcessRequest(&request, &reply), 0);
        EXPECT_EQ(reply.Rows(),
                  (std::vector<std::vector<std::string>>{{"0", "GetFuncList"}}));
        break;
      }
      case Face::kAgent:
        Join();
        EXPECT_EQ(agent->AsynSendMsg(NewRequest(), FLAG_ONEWAY), 0);
        break;
    }
  }
};

class FaceLookupTest
    : public FaceContractTest,
      public ::testing::WithParamInterface<std::tuple<FaceContract, NameCase>> {
};

TEST_P(FaceLookupTest, AnswersItsOwnNamesOnly) {
  const FaceContract& face = std::get<0>(GetParam());
  const NameCase& asked = std::get<1>(GetParam());
  const std::pair<std::string, Gives>* answered = nullptr;
  for (const auto& a : face.answers) {
    if (asked.name != nullptr && a.first == asked.name) answered = &a;
  }
  int sentinel = 0;
  void* out = &sentinel;
  const int32_t answer = FaceOf(face.face)->QueryInterface(asked.name, &out);
  if (answered != nullptr) {
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(out, Given(answered->second));
  } else {
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(out, face.miss_stores_null ? nullptr
                                         : static_cast<void*>(&sentinel));
  }
  // Nowhere to store: nothing is found, whatever the name.
  EXPECT_EQ(FaceOf(face.face)->QueryInterface(asked.name, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AcrossFaces, FaceLookupTest,
    ::testing::Combine(::testing::ValuesIn(kFaces), ::testing::ValuesIn(kNames)),
    [](const ::testing::TestParamInfo<FaceLookupTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).label) + "_" +
             std::get<1>(info.param).label;
    });

class FaceRefCountTest : public FaceContractTest,
                         public ::testing::WithParamInterface<FaceContract> {};

// AddRef and Release count nothing and end nothing: the face still answers
// its own operations afterwards.
TEST_P(FaceRefCountTest, CountsNothingAndStaysUsable) {
  const FaceContract& face = GetParam();
  IKnown* known = FaceOf(face.face);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(known->AddRef(), face.ref_answer);
    if (face.face != Face::kComponent) {
      EXPECT_EQ(known->Release(), face.ref_answer);
    }
  }
  for (const auto& a : face.answers) {
    void* out = nullptr;
    EXPECT_EQ(known->QueryInterface(a.first.c_str(), &out), 1) << a.first;
  }
  ExpectStillUsable(face.face);
}

INSTANTIATE_TEST_SUITE_P(
    AcrossFaces, FaceRefCountTest, ::testing::ValuesIn(kFaces),
    [](const ::testing::TestParamInfo<FaceContract>& info) {
      return std::string(info.param.label);
    });

TEST_F(ComponentTest, NewComponentState) {
  EXPECT_STREQ(component->GetName(), "");
  EXPECT_EQ(hooks().PacketIds()->Last(), 0);
  EXPECT_EQ(component->GetServiceKind(), 7);
  EXPECT_EQ(component->Reserved1(), 0);
  EXPECT_EQ(component->Reserved2(), 0);
  EXPECT_EQ(hooks().Endpoint()->NextPipe(), nullptr);
  EXPECT_EQ(hooks().SyncTable()->Count(), 0);
  EXPECT_EQ(hooks().AsyncTable()->Count(), 0);
  const commagent::ComponentSetup& setup = *hooks().Setup();
  EXPECT_EQ(setup.name, component->GetName()) << "the name is the record's";
  EXPECT_STREQ(setup.svrKey, "");
  EXPECT_STREQ(setup.svrName, "");
  EXPECT_STREQ(setup.appKey, "");
  const void* const references[] = {setup.pluginConfig, setup.pubConfig,
                                    setup.coreSvr,      setup.logSvr,
                                    setup.msgFactory,   setup.packSvr};
  for (const void* reference : references) EXPECT_EQ(reference, nullptr);
}

TEST_F(ComponentTest, SetNameKeepsAtMost254Characters) {
  struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"abc", "abc"},
      {std::string(254, 'n'), std::string(254, 'n')},
      {std::string(255, 'x'), std::string(254, 'x')},
      {std::string(300, 'y'), std::string(254, 'y')},
      {"", ""},
  };
  for (const auto& c : cases) {
    component->SetName(c.given.c_str());
    EXPECT_EQ(std::string(component->GetName()), c.expected)
        << "given " << c.given.size() << " characters";
  }
}

TEST_F(ComponentTest, FirstReleaseEndsTheComponentWhateverAddRefSaid) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(component->AddRef(), 1);
  // Two answers nobody collected: ending the component releases each once.
  Join();
  const int32_t a = agent->AsynSendMsg(factory.NewMessage(), 0);
  const int32_t b = agent->AsynSendMsg(factory.NewMessage(), 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  component->HandleMessage(MakeAnswer(factory, a, commagent::CALL_ASYNC), nullptr);
  component->HandleMessage(MakeAnswer(factory, b, commagent::CALL_ASYNC), nullptr);
  pipe.ReleaseKept();
  EXPECT_EQ(factory.alive(), 2);
  EXPECT_EQ(component->Release(), 1);
  component = nullptr;  // ended: TearDown must not release it again
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
}

}  // namespace
}  // namespace kvxtest
