// CCommAgentImpl: the component. One object per plug-in instance; it is the
// instance's member of the host's message pipe and holds all its state.
#ifndef KVX_PLUGIN_COMM_AGENT_IMPL_H_
#define KVX_PLUGIN_COMM_AGENT_IMPL_H_

#include <atomic>
#include <cstdint>

#include "commagent/interfaces.h"
#include "host/framework.h"
#include "messaging/pending_call_table.h"
#include "messaging/pipe_endpoint.h"

namespace commagent {

class CCommAgentIoC;
class CCommAgentMgr;
class CCommAgent;

class CCommAgentImpl final : public IMessageService {
 public:
  static constexpr int kNameSize = 255;
  static constexpr int kIdentitySize = 37;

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
  // Requires: set-up time, before the component joins a pipe; `name` is read
  // by sends without a lock.
  void SetName(const char* name) override;
  int32_t GetServiceKind() override;
  int32_t Reserved1() override;
  int32_t Reserved2() override;

  // Operations on no interface.

  // After set-up: looks up the "plugin" node's "args" child. Returns 0.
  int32_t OnInit(void* argument);
  // Stamps the route fields and hands `message` to the next pipe (see
  // PipeEndpoint::Send, which this is).
  int32_t SendToPipe(ESBMessage* message, bool* handed_over = nullptr);
  // Sends a new message from the factory to the next pipe. Returns 0.
  int32_t RegisterToNextPipe();
  // The next pipe, or null while not joined.
  IMessageService* NextPipe() const;
  // The packet-id counter both tables draw from; for tests and checks.
  PacketIdCounter* PacketIds() { return &packetIds_; }

  // Fields. The faces and the plug-in's own code use them directly, under
  // the rules given with each group.

  // Constant from the end of construction to the start of the teardown;
  // owned.
  CCommAgentIoC* ioc;
  CCommAgentMgr* mgr;
  CCommAgent* agent;
  // The pending calls, synchronous and asynchronous; each pairs its own
  // calls with their answers, and both draw ids from packetIds_.
  PendingCallTable* syncTable;
  PendingCallTable* asyncTable;

  // Written during set-up only (one host thread, before the component joins a
  // pipe); read without a lock afterwards.
  ConfigObject* pluginConfig;  // retained, never given back
  ConfigObject* pubConfig;     // retained, never given back
  char name[kNameSize];
  char svrKey[kIdentitySize];
  char svrName[kIdentitySize];
  char appKey[kIdentitySize];

  // Written during set-up only; borrowed.
  void* coreSvr;
  LogService* logSvr;
  ESBMsgFactory* msgFactory;
  void* packSvr;

 private:
  CCommAgentImpl();
  ~CCommAgentImpl();
  CCommAgentImpl(const CCommAgentImpl&) = delete;
  CCommAgentImpl& operator=(const CCommAgentImpl&) = delete;

  // Makes the faces and tables; false when one could not be made.
  bool MakeParts();

  // The counter, on its own cache line; its Next is one atomic step.
  PacketIdCounter packetIds_;
  // The member of the pipe: the next pipe, sending, routing answers.
  // Constant after MakeParts apart from the next pipe, which is atomic.
  PipeEndpoint pipe_;
};

}  // namespace commagent

#endif  // KVX_PLUGIN_COMM_AGENT_IMPL_H_
