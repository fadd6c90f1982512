// CCommAgent: the caller face. In-process callers send through it
// synchronously, asynchronously or one-way.
//
// Any number of callers may be inside at once, while host threads deliver
// answers through the component's HandleMessage.
//
// Locks a call takes, in order: the table's own lock inside AcquireSlot and
// FindSlot, alone; none for the packet id (one atomic step); no lock while the
// message is stamped, the event reset, the message sent and the wait runs;
// then the table's pairing lock (syncLock or asyncLock) from the end of the
// wait until after ReleaseSlot, with the table's lock taken inside it.
#ifndef KVX_MESSAGING_COMM_AGENT_H_
#define KVX_MESSAGING_COMM_AGENT_H_

#include "commagent/interfaces.h"

namespace MOSRA2 {
class CThreadMutex;
}

namespace commagent {

class CCommAgentImpl;
class PendingCallTable;
struct PendingCall;

class CCommAgent final : public ICommAgent {
 public:
  explicit CCommAgent(CCommAgentImpl* owner) : component(owner) {}

  // No name leads anywhere from this face: answers 0, out untouched.
  int32_t QueryInterface(const char* name, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  // Ownership: `message` passes to the agent; on success *out holds the
  // answer, which the caller then owns. On failure *out is untouched.
  int32_t SynSendRecvMsg(ESBMessage* message, ESBMessage** out,
                         int32_t timeout) override;
  // Ownership: `message` passes to the agent.
  int32_t AsynSendMsg(ESBMessage* message, int32_t flags) override;
  // Requires: no other collection of `packet_id` runs at the same time.
  int32_t AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                      int32_t timeout) override;

  CCommAgentImpl* const component;  // borrowed: the owner

 private:
  // Takes a slot, stamps and sends; null (with the message disposed of)
  // when the call could not be started. Leaves *packet_id set on success.
  PendingCall* Start(PendingCallTable* table, MOSRA2::CThreadMutex* pairing,
                     ESBMessage* message, int32_t mode, int32_t* packet_id);
  // Settles a call whose wait answered `wait_result`, under the pairing lock,
  // and gives the slot back. 0 with the answer in *out, or -1.
  int32_t Settle(PendingCallTable* table, MOSRA2::CThreadMutex* pairing,
                 PendingCall* slot, int32_t wait_result, ESBMessage** out);
  void LogNoSlot();
};

}  // namespace commagent

#endif  // KVX_MESSAGING_COMM_AGENT_H_
