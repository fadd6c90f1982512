// Interface lookup, lifetime and the component's own simple operations, as
// the host reaches them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "manage/comm_agent_mgr.h"
#include "plugin/comm_agent_ioc.h"
#include "support/fixtures.h"

namespace kvxtest {
namespace {

using commagent::CCommAgentImpl;

enum class Face { kComponent, kIoC, kManager, kAgent };
enum class Expect { kComponent, kAgent, kIoC, kManager, kNullStored, kUntouched };

struct LookupCase {
  Face asked_of;
  const char* name;
  Expect expect;
};

const char* FaceName(Face f) {
  switch (f) {
    case Face::kComponent: return "component";
    case Face::kIoC: return "ioc";
    case Face::kManager: return "manager";
    case Face::kAgent: return "agent";
  }
  return "?";
}

// Printed by GoogleTest beside each case (and so in CTest's names): the face
// and the name asked for, stable from build to build.
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << FaceName(c.asked_of) << " asked for \"" << c.name << "\"";
}

const LookupCase kLookupCases[] = {
    {Face::kComponent, "com.quorvel.mosra.messageservice", Expect::kComponent},
    {Face::kComponent, "commagent", Expect::kComponent},
    {Face::kComponent, "iCommAgent", Expect::kAgent},
    {Face::kComponent, "com.quorvel.mosra.IoC", Expect::kIoC},
    {Face::kComponent, "com.quorvel.mosra.Manager", Expect::kManager},
    {Face::kComponent, "ICommAgent", Expect::kUntouched},
    {Face::kComponent, "CommAgent", Expect::kUntouched},
    {Face::kComponent, "", Expect::kUntouched},
    {Face::kIoC, "commagent", Expect::kComponent},
    {Face::kIoC, "com.quorvel.mosra.IoC", Expect::kIoC},
    {Face::kIoC, "com.quorvel.mosra.Manager", Expect::kNullStored},
    {Face::kIoC, "iCommAgent", Expect::kNullStored},
    {Face::kIoC, "com.quorvel.mosra.messageservice", Expect::kNullStored},
    {Face::kIoC, "COMMAGENT", Expect::kNullStored},
    {Face::kManager, "commagent", Expect::kComponent},
    {Face::kManager, "com.quorvel.mosra.Manager", Expect::kManager},
    {Face::kManager, "com.quorvel.mosra.IoC", Expect::kNullStored},
    {Face::kManager, "iCommAgent", Expect::kNullStored},
    {Face::kManager, "COMMAGENT", Expect::kNullStored},
    {Face::kManager, "", Expect::kNullStored},
    {Face::kAgent, "iCommAgent", Expect::kUntouched},
    {Face::kAgent, "commagent", Expect::kUntouched},
    {Face::kAgent, "com.quorvel.mosra.IoC", Expect::kUntouched},
    {Face::kAgent, "", Expect::kUntouched},
};

class LookupTest : public ComponentTest,
                   public ::testing::WithParamInterface<LookupCase> {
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
};

TEST_P(LookupTest, AnswersAndStores) {
  const LookupCase& c = GetParam();
  int sentinel = 0;
  void* out = &sentinel;
  const int32_t answer = FaceOf(c.asked_of)->QueryInterface(c.name, &out);
  switch (c.expect) {
    case Expect::kComponent:
      EXPECT_EQ(answer, 1);
      EXPECT_EQ(out, static_cast<IMessageService*>(component));
      break;
    case Expect::kAgent:
      EXPECT_EQ(answer, 1);
      EXPECT_EQ(out, static_cast<ICommAgent*>(hooks().Agent()));
      break;
    case Expect::kIoC:
      EXPECT_EQ(answer, 1);
      EXPECT_EQ(out, static_cast<IIoC*>(hooks().IoC()));
      break;
    case Expect::kManager:
      EXPECT_EQ(answer, 1);
      EXPECT_EQ(out, static_cast<IManager*>(hooks().Mgr()));
      break;
    case Expect::kNullStored:
      EXPECT_EQ(answer, 0);
      EXPECT_EQ(out, nullptr);
      break;
    case Expect::kUntouched:
      EXPECT_EQ(answer, 0);
      EXPECT_EQ(out, &sentinel);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AcrossFaces, LookupTest, ::testing::ValuesIn(kLookupCases),
    [](const ::testing::TestParamInfo<LookupCase>& info) {
      std::string n = std::string(FaceName(info.param.asked_of)) + "_" +
                      std::to_string(info.index);
      return n;
    });

// AddRef and Release of the faces count nothing and end nothing; the faces
// stay usable afterwards.
TEST_F(ComponentTest, FaceRefCountsDoNothing) {
  struct {
    IKnown* face;
    int32_t answer;
  } faces[] = {{hooks().IoC(), 1}, {hooks().Mgr(), 1}, {hooks().Agent(), 0}};
  for (auto& f : faces) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.face->AddRef(), f.answer);
      EXPECT_EQ(f.face->Release(), f.answer);
    }
  }
  void* out = nullptr;
  EXPECT_EQ(hooks().IoC()->QueryInterface("com.quorvel.mosra.IoC", &out), 1);
  EXPECT_EQ(hooks().Mgr()->QueryInterface("com.quorvel.mosra.Manager", &out),
            1);
  EXPECT_EQ(component->AddRef(), 1);
}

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
