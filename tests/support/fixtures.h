// The fixture of the plug-in's unit tests: a component made through the
// core's own factory function, with the doubles of support/doubles.h around
// it and the factory's books checked at the end of every test.
#ifndef KVX_TESTS_SUPPORT_FIXTURES_H_
#define KVX_TESTS_SUPPORT_FIXTURES_H_

#include <gtest/gtest.h>

#include "commagent/interfaces.h"
#include "commagent/message_fields.h"
#include "messaging/comm_agent.h"
#include "objects/message.h"
#include "objects/services.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "support/doubles.h"

namespace kvxtest {

// Every message `factory` made was released, and none twice. A failure
// names each fault it found.
inline void ExpectBooksBalanced(const kvxhost::HostMsgFactory& factory) {
  EXPECT_EQ(factory.double_releases(), 0) << "messages released twice";
  EXPECT_EQ(factory.alive(), 0) << "messages leaked";
}

// A component made through the plug-in's own factory function, with the
// message factory and log injected and its caller face at hand. The test
// body owns the books: at TearDown every message the factory made must have
// been released exactly once.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    component = commagent::CCommAgentImpl::Create();
    ASSERT_NE(component, nullptr);
    agent = hooks().Agent();
  }
  void TearDown() override {
    if (component != nullptr) component->Release();
    pipe.ReleaseKept();
    ExpectBooksBalanced(factory);
  }
  void Join() { component->JoinPipe(&pipe); }
  // The component's insides (its tables, counter, endpoint, set-up record).
  commagent::ComponentTestHooks hooks() const {
    return commagent::ComponentTestHooks(component);
  }

  // A request carrying `tie` at tag 200, as a caller would build it.
  kvxhost::HostMessage* NewRequest(int32_t tie = 0) {
    kvxhost::HostMessage* request = factory.NewMessage();
    request->SetIntAt(kTagTie, 0, tie);
    return request;
  }
  // Hands the component an answer as the host's pipe would. The factory
  // keeps the message after its release, so the test may read its release
  // count afterwards.
  kvxhost::HostMessage* Deliver(int32_t packet_id, int32_t mode,
                                int32_t tie = 0, int32_t type = 1) {
    kvxhost::HostMessage* answer =
        MakeAnswer(factory, packet_id, mode, type, tie);
    EXPECT_EQ(component->HandleMessage(answer, &pipe), 0);
    return answer;
  }

  kvxhost::HostMsgFactory factory;
  kvxhost::HostLog log;
  ScriptedPipe pipe;
  commagent::CCommAgentImpl* component = nullptr;
  commagent::CCommAgent* agent = nullptr;
};

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_FIXTURES_H_
