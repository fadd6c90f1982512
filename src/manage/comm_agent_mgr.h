// CCommAgentMgr: the management face. Runs numbered management functions for
// the host, lists them (function 0, "GetFuncList"), and turns the host's
// lifecycle event 1 into a registration with the next pipe.
//
// Locking: none. The table is filled while the manager is made, before any
// host thread can reach it, and only read afterwards; RegisterFunction is not
// safe while other threads read the table.
#ifndef KVX_MANAGE_COMM_AGENT_MGR_H_
#define KVX_MANAGE_COMM_AGENT_MGR_H_

#include <cstdint>
#include <map>

#include "commagent/interfaces.h"

namespace commagent {

class CCommAgentMgr;
class PipeEndpoint;

// A management function: the manager that runs it, the request and the
// reply. Its answer goes back to the host unchanged.
typedef int32_t (*FunctionHandler)(CCommAgentMgr* manager,
                                   RequestUnpacker* request,
                                   ReplyPacker* reply);

struct FunctionEntry {
  FunctionHandler handler;
  const char* name;  // not copied: must outlive the table
};

// Keys order as unsigned numbers: 0xFFFFFFFF (-1) sorts after every
// non-negative number. The table owns its entries.
typedef std::map<uint32_t, FunctionEntry*> FunctionTable;

class CCommAgentMgr final : public IManager {
 public:
  // `component` is what "commagent" answers; `endpoint` registers with the
  // next pipe on event 1. Both are borrowed and outlive the face.
  // Registers function 0, "GetFuncList". If that allocation fails the table
  // stays empty; the component checks FindFunction(0).
  CCommAgentMgr(IMessageService* component, PipeEndpoint* endpoint);
  // Frees every entry and empties the table.
  ~CCommAgentMgr();
  CCommAgentMgr(const CCommAgentMgr&) = delete;
  CCommAgentMgr& operator=(const CCommAgentMgr&) = delete;

  // "commagent" gives the component, "com.quorvel.mosra.Manager" this face;
  // any other name stores null and answers 0.
  int32_t QueryInterface(const char* name, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  // Runs the function the request names; -1 for a null request or reply or
  // an unknown number, else what the function returns.
  int32_t ProcessRequest(RequestUnpacker* request, ReplyPacker* reply) override;
  int32_t Reserved1(intptr_t unused) override;
  // Type 1 registers with the next pipe on the calling thread
  // (PipeEndpoint::Register); every other type does nothing. Answers 1.
  int32_t OnEvent(int32_t type, int32_t arg1, int32_t arg2,
                  void* context) override;

  // Stores `handler` and `name` under `number`, replacing (and freeing) any
  // earlier entry. Answers 0, or -1 when the entry cannot be allocated, in
  // which case the table is unchanged.
  int32_t RegisterFunction(int32_t number, FunctionHandler handler,
                           const char* name);
  // The handler stored under `number`, or null.
  FunctionHandler FindFunction(int32_t number) const;
  // Every entry, in ascending unsigned order of number.
  const FunctionTable& functions() const { return functions_; }

 private:
  // Filled while the manager is made, only read afterwards (see the top).
  FunctionTable functions_;
  // Constant; borrowed.
  IMessageService* const component_;
  PipeEndpoint* const endpoint_;
};

}  // namespace commagent

#endif  // KVX_MANAGE_COMM_AGENT_MGR_H_
