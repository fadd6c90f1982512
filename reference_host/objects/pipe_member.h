// The base of the host's pipe objects: an IMessageService whose operations
// do nothing but HandleMessage, which each pipe defines. The service stage,
// the host transports (transport/transport.h), the answer ledger, and the
// test and benchmark doubles derive from it.
#ifndef KVX_REFHOST_OBJECTS_PIPE_MEMBER_H_
#define KVX_REFHOST_OBJECTS_PIPE_MEMBER_H_

#include <cstdint>

#include "commagent/interfaces.h"

namespace kvxhost {

class PipeMember : public IMessageService {
 public:
  // IKnown: a pipe answers no interface names and counts nothing.
  int32_t QueryInterface(const char*, void**) override { return 0; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  // A pipe of the host is the last member: it has no next pipe of its own.
  int32_t JoinPipe(IMessageService*) override { return 0; }
  int32_t SetNextPipe(IMessageService*) override { return 0; }
  int32_t LeavePipe() override { return 0; }
  const char* GetName() override { return "pipe"; }
  void SetName(const char*) override {}
  int32_t GetServiceKind() override { return 0; }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }

 protected:
  ~PipeMember() = default;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_PIPE_MEMBER_H_
