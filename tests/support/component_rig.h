// The host's half of an AgentRig (transport_rig.h) whatever the transport:
// the component, joined to the rig's transport pipe, and the two recycling
// factories (the host's, the in-process services'), with what a rig
// answers from them: the agent, requests, a request's frame size and the
// messages alive. A transport's rig derives from it, opens its pipe and
// services, then calls Join; its destructor calls Leave before it stops
// the pipe, and End after, so that answers stop coming before the
// component ends.
//
// Not thread-safe to set up or tear down; agent() and NewRequest() may be
// called from any thread once joined, as the component's and the
// factory's own calls may.
#ifndef KVX_TESTS_SUPPORT_COMPONENT_RIG_H_
#define KVX_TESTS_SUPPORT_COMPONENT_RIG_H_

#include <cstdint>
#include <string>

#include "objects/message.h"
#include "plugin/comm_agent_impl.h"
#include "support/transport_rig.h"

namespace kvxtest {

class ComponentRig : public AgentRig {
 public:
  ~ComponentRig() override;  // End()

  const std::string& error() const override { return error_; }
  ICommAgent* agent() override;
  ESBMessage* NewRequest(const std::string& payload) override;
  int64_t FrameBytes(const std::string& payload) override;
  int64_t Alive() const override;

 protected:
  // Makes the component and joins it to `pipe`; false with error() set
  // when no component could be made.
  bool Join(IMessageService* pipe);
  // The component leaves its pipe (no answer reaches it afterwards).
  void Leave();
  // Releases the component. Idempotent.
  void End();

  kvxhost::HostMsgFactory factory_{/*recycle=*/true};          // the host's
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};  // services'
  std::string error_;  // empty while the rig is ready

 private:
  commagent::CCommAgentImpl* component_ = nullptr;
};

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_COMPONENT_RIG_H_
