// Shared test doubles and fixtures: a scriptable next pipe and a component
// wired to the host objects.
#ifndef KVX_TESTS_SUPPORT_FIXTURES_H_
#define KVX_TESTS_SUPPORT_FIXTURES_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "commagent/interfaces.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "objects/services.h"
#include "messaging/comm_agent.h"
#include "commagent/message_fields.h"
#include "plugin/comm_agent_impl.h"

namespace kvxtest {

// A next pipe whose behaviour the test scripts. By default it keeps every
// message it is given (it owns them: the factory's books show them as alive
// until the test releases them) and answers `answer`.
class ScriptedPipe final : public kvxhost::PipeMember {
 public:
  using Handler = std::function<int32_t(ESBMessage*, IMessageService*)>;

  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++calls_;
      last_sender_ = sender;
    }
    if (handler) return handler(message, sender);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      kept_.push_back(static_cast<kvxhost::HostMessage*>(message));
    }
    kept_changed_.notify_all();
    return answer;
  }
  const char* GetName() override { return "scripted"; }

  // Messages kept by the default behaviour, in order of arrival.
  std::vector<kvxhost::HostMessage*> kept() {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_;
  }
  // Blocks until the default behaviour has kept at least `n` messages, or
  // `limit` has passed; answers whether they came. The hand-off for a thread
  // that answers a message the pipe was given.
  bool WaitForKept(size_t n, std::chrono::milliseconds limit =
                                 std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return kept_changed_.wait_for(lock, limit,
                                  [&] { return kept_.size() >= n; });
  }
  // Releases every kept message once.
  void ReleaseKept() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto* m : kept_) m->Release();
    kept_.clear();
  }
  int calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  IMessageService* last_sender() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_sender_;
  }

  Handler handler;
  int32_t answer = 0;

 private:
  std::mutex mutex_;
  std::condition_variable kept_changed_;
  int calls_ = 0;
  IMessageService* last_sender_ = nullptr;
  std::vector<kvxhost::HostMessage*> kept_;
};

// Makes an answer to `request`: packet type 1, the request's packet id and
// call mode, and the request's serial echoed at tag 200 so a test can tell
// whose answer it is.
inline kvxhost::HostMessage* MakeAnswer(kvxhost::HostMsgFactory& factory,
                                        int32_t packet_id, int32_t mode,
                                        int32_t type = 1, int32_t tie = 0) {
  kvxhost::HostMessage* answer = factory.NewMessage();
  answer->SetIntAt(commagent::TAG_PACKET_TYPE, commagent::IDX_PACKET_TYPE,
                   type);
  answer->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID,
                   packet_id);
  answer->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE, mode);
  answer->SetIntAt(200, 0, tie);
  return answer;
}

inline int32_t PacketIdOf(const kvxhost::HostMessage* m) {
  return m->IntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID);
}
inline int32_t CallModeOf(const kvxhost::HostMessage* m) {
  return m->IntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE);
}
// The value at tag 200 that ties an answer to its request.
constexpr int32_t kTagTie = 200;
inline int32_t TieOf(const kvxhost::HostMessage* m) {
  return m->IntAt(kTagTie, 0);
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
    agent = component->agent;
  }
  void TearDown() override {
    if (component != nullptr) component->Release();
    pipe.ReleaseKept();
    EXPECT_EQ(factory.double_releases(), 0);
    EXPECT_EQ(factory.alive(), 0) << "messages leaked";
  }
  void Join() { component->JoinPipe(&pipe); }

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
