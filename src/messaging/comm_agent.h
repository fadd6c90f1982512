// CCommAgent: the caller face. In-process callers send through it
// synchronously, asynchronously or one-way.
//
// Any number of callers may be inside at once, while host threads deliver
// answers through the component's HandleMessage.
//
// A call is begun, waited for and settled through its pending-call table,
// which holds the whole pairing protocol and its locks
// (pending_call_table.h); the pipe endpoint stamps and sends its message
// (pipe_endpoint.h). The face takes no lock of its own and holds none while
// it sends or waits.
#ifndef KVX_MESSAGING_COMM_AGENT_H_
#define KVX_MESSAGING_COMM_AGENT_H_

#include "commagent/interfaces.h"
#include "messaging/owned_message.h"
#include "messaging/pending_call_table.h"

namespace commagent {

class PipeEndpoint;

class CCommAgent final : public ICommAgent {
 public:
  // The face works on the component's two tables and its pipe endpoint, and
  // logs to the service that *log names when set-up has injected one (read
  // at each use). All are borrowed and outlive the face.
  CCommAgent(PendingCallTable* sync_calls, PendingCallTable* async_calls,
             PipeEndpoint* endpoint, LogService* const* log)
      : syncCalls_(sync_calls),
        asyncCalls_(async_calls),
        endpoint_(endpoint),
        log_(log) {}
  CCommAgent(const CCommAgent&) = delete;
  CCommAgent& operator=(const CCommAgent&) = delete;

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
  // A second collection of the same id at the same time is safe: one of
  // them gets the answer, the other -1, with *out untouched.
  int32_t AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                      int32_t timeout) override;

 private:
  // Begins a call in `table` and sends `message` under its id and `mode`;
  // false when the call could not be started or the message not handed
  // over (the call has then ended). Ownership: takes `message`.
  bool Start(PendingCallTable* table, OwnedMessage message, int32_t mode,
             PendingCallTable::Call* call);
  void LogNoSlot();

  // Constant; borrowed.
  PendingCallTable* const syncCalls_;
  PendingCallTable* const asyncCalls_;
  PipeEndpoint* const endpoint_;
  LogService* const* const log_;
};

}  // namespace commagent

#endif  // KVX_MESSAGING_COMM_AGENT_H_
