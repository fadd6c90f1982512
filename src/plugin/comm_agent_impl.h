// CCommAgentImpl: the component. One object per plug-in instance; it is the
// instance's member of the host's message pipe, owns its three faces and
// keeps all of its state. Each face is given only the parts it works on:
// the caller face the two pending-call tables, the pipe endpoint and the
// log; the configuration face the set-up record; the management face the
// pipe endpoint.
#ifndef KVX_PLUGIN_COMM_AGENT_IMPL_H_
#define KVX_PLUGIN_COMM_AGENT_IMPL_H_

#include <cstdint>

#include "commagent/interfaces.h"
#include "host/framework.h"
#include "messaging/component_setup.h"
#include "messaging/pending_call_table.h"
#include "messaging/pipe_endpoint.h"

namespace commagent {

class CCommAgentIoC;
class CCommAgentMgr;
class CCommAgent;

class CCommAgentImpl final : public IMessageService {
 public:
  // Makes a component with its faces and tables. Null, with nothing leaked,
  // when any allocation fails.
  static CCommAgentImpl* Create();

  // IKnown. Release ends the component and everything it made.
  int32_t QueryInterface(const char* name, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  // IMessageService.
  //
  // HandleMessage: Ownership: `message` belongs to the component from the
  // call on; it is stored in a waiting call's slot or released before the
  // call returns. Any thread, several at once.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  int32_t JoinPipe(IMessageService* pipe) override;
  int32_t SetNextPipe(IMessageService* pipe) override;
  int32_t LeavePipe() override;
  const char* GetName() override;
  // Requires: set-up time, before the component joins a pipe; the name is
  // read by sends without a lock.
  void SetName(const char* name) override;
  int32_t GetServiceKind() override;
  int32_t Reserved1() override;
  int32_t Reserved2() override;

  // After set-up (CommAgentInit): looks up the "plugin" node's "args"
  // child. Returns 0.
  int32_t OnInit(void* argument);

 private:
  friend class ComponentTestHooks;

  CCommAgentImpl();
  ~CCommAgentImpl();
  CCommAgentImpl(const CCommAgentImpl&) = delete;
  CCommAgentImpl& operator=(const CCommAgentImpl&) = delete;

  // Makes the faces and tables; false when one could not be made.
  bool MakeParts();

  // Written during set-up only (one host thread, before the component joins
  // a pipe): the name by SetName, the rest by the configuration face. Read
  // without a lock afterwards.
  ComponentSetup setup_;
  // The counter both tables draw from, on its own cache line; its Next is
  // one atomic step.
  PacketIdCounter packetIds_;
  // The member of the pipe: the next pipe, sending, routing answers.
  // Constant after MakeParts apart from the next pipe, which is atomic.
  PipeEndpoint pipe_;

  // Constant from the end of MakeParts to the start of the teardown; owned.
  // The pending calls, synchronous and asynchronous: each pairs its own
  // calls with their answers (pending_call_table.h).
  PendingCallTable* syncTable_ = nullptr;
  PendingCallTable* asyncTable_ = nullptr;
  CCommAgentIoC* ioc_ = nullptr;
  CCommAgentMgr* mgr_ = nullptr;
  CCommAgent* agent_ = nullptr;
};

}  // namespace commagent

#endif  // KVX_PLUGIN_COMM_AGENT_IMPL_H_
