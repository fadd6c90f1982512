// ComponentTestHooks: the way into a component's insides, for the tests, the
// soak, the fuzzers and the benchmarks. The plug-in's own code never uses
// it (nothing under src/ includes this header); the host reaches a
// component only through its interfaces.
//
// Requires: what a hook hands out is used as the part's own header allows
// (the tables and the counter are safe from any thread; the set-up record
// is written only while no other thread uses the component).
#ifndef KVX_PLUGIN_COMPONENT_TEST_HOOKS_H_
#define KVX_PLUGIN_COMPONENT_TEST_HOOKS_H_

#include "manage/comm_agent_mgr.h"
#include "messaging/comm_agent.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/comm_agent_ioc.h"

namespace commagent {

class ComponentTestHooks {
 public:
  explicit ComponentTestHooks(CCommAgentImpl* component)
      : component_(component) {}

  PendingCallTable* SyncTable() const { return component_->syncTable_; }
  PendingCallTable* AsyncTable() const { return component_->asyncTable_; }
  PacketIdCounter* PacketIds() const { return &component_->packetIds_; }
  PipeEndpoint* Endpoint() const { return &component_->pipe_; }
  ComponentSetup* Setup() const { return &component_->setup_; }
  CCommAgentIoC* IoC() const { return component_->ioc_; }
  CCommAgentMgr* Mgr() const { return component_->mgr_; }
  CCommAgent* Agent() const { return component_->agent_; }

 private:
  CCommAgentImpl* const component_;
};

}  // namespace commagent

#endif  // KVX_PLUGIN_COMPONENT_TEST_HOOKS_H_
