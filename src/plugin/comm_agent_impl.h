// CCommAgentImpl: the component. One object per plug-in instance; it is the
// instance's member of the host's message pipe and holds all its state.
#ifndef KVX_PLUGIN_COMM_AGENT_IMPL_H_
#define KVX_PLUGIN_COMM_AGENT_IMPL_H_

#include <atomic>
#include <cstdint>

#include "commagent/interfaces.h"
#include "host/framework.h"
#include "host/q_os.h"
#include "messaging/pending_call_table.h"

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

  // After set-up: looks up the "plugin" node's "args" child. Answers 0.
  int32_t OnInit(void* argument);
  // The next packet id: 1, 2, ..., 2147483647, 1, ...; never 0. Takes no
  // lock.
  int32_t NextPacketId();
  // Stamps the route fields and hands `message` to the next pipe, answering
  // the pipe's answer, or -1 without a pipe.
  // Ownership: with a pipe the message passes to it, whatever it answers;
  // *handed_over (when not null) is set true. Without one the message stays
  // with the caller and *handed_over is set false.
  int32_t SendToPipe(ESBMessage* message, bool* handed_over = nullptr);
  // Sends a new message from the factory to the next pipe. Answers 0.
  int32_t RegisterToNextPipe();
  // Pairs an answer with its waiting call or releases it. Answers 0.
  // Ownership: takes `message`. Requires: no lock held.
  int32_t DeliverAnswer(ESBMessage* message);

  // Fields. The faces and the plug-in's own code use them directly, under
  // the rules given with each group.

  // Constant from the end of construction to the start of the teardown;
  // owned.
  CCommAgentIoC* ioc;
  CCommAgentMgr* mgr;

  // Written during set-up only (one host thread, before the component joins a
  // pipe); read without a lock afterwards.
  ConfigObject* pluginConfig;  // retained, never given back
  ConfigObject* pubConfig;     // retained, never given back
  char name[kNameSize];
  char svrKey[kIdentitySize];
  char svrName[kIdentitySize];
  char appKey[kIdentitySize];

  // Atomic: the host may switch pipes while others send; every send reads it
  // once. Borrowed.
  std::atomic<IMessageService*> nextPipe;

  // Written during set-up only; borrowed.
  void* coreSvr;
  LogService* logSvr;
  ESBMsgFactory* msgFactory;
  void* packSvr;

  // Constant after construction; owned.
  CCommAgent* agent;
  PendingCallTable* syncTable;
  PendingCallTable* asyncTable;

  // Lock order: a pairing lock (syncLock or asyncLock) may be held while a
  // table's own lock is taken, never the reverse; syncLock and asyncLock are
  // never held together.
  //
  // Made and ended with the component but not taken: the packet-id counter
  // is one atomic operation.
  MOSRA2::CThreadMutex idLock;
  // Pairs waiters and answers of syncTable: guards every slot's `reply` and
  // the store-and-signal of an answer.
  MOSRA2::CThreadMutex syncLock;
  // The same for asyncTable.
  MOSRA2::CThreadMutex asyncLock;

  // Atomic: the packet id handed out last, advanced by NextPacketId.
  std::atomic<int32_t> lastPacketId;

 private:
  CCommAgentImpl();
  ~CCommAgentImpl();
  CCommAgentImpl(const CCommAgentImpl&) = delete;
  CCommAgentImpl& operator=(const CCommAgentImpl&) = delete;

  // Makes the faces and tables; false when one could not be made.
  bool MakeParts();
  // Stores or releases an answer under the table's pairing lock.
  void PairAnswer(MOSRA2::CThreadMutex* pairing, PendingCallTable* table,
                  int32_t packetId, ESBMessage* message);
};

}  // namespace commagent

#endif  // KVX_PLUGIN_COMM_AGENT_IMPL_H_
