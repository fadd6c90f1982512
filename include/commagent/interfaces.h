// The communication agent's interfaces, as the host and in-process callers
// see them.
//
// Binary contract: every class here is a vtable shared with the host. The
// order of the operations is part of the host's ABI: new operations go at the
// end, none is reordered or removed. The classes hold no data and declare no
// destructor among their operations; nothing is reference-counted, so
// AddRef/Release never end a face (only the component's own Release ends the
// component and everything it made).
//
// Failures are reported by return value: lookups answer 1 for found and 0
// for not found; set-up operations answer 1; sends and receives answer 0 (or a
// packet id) for success and -1 for failure, and write their out location
// only on success.
#ifndef KVX_COMMAGENT_INTERFACES_H_
#define KVX_COMMAGENT_INTERFACES_H_

#include <cstdint>

#include "host/framework.h"

// Interface names, compared byte for byte (case matters).
#define COMMAGENT_ID "commagent"
#define COMMAGENT_IID_MESSAGESERVICE "com.quorvel.mosra.messageservice"
#define COMMAGENT_IID_COMMAGENT "iCommAgent"
#define COMMAGENT_IID_IOC "com.quorvel.mosra.IoC"
#define COMMAGENT_IID_MANAGER "com.quorvel.mosra.Manager"

// The kind of pipe member the communication agent is, as
// IMessageService::GetServiceKind returns it.
#define COMMAGENT_SERVICE_KIND 7

// Dependency service identifiers, handed to IIoC::SetDependSvr.
#define COMMAGENT_SVR_CORE "com.quorvel.mosra.m2core"
#define COMMAGENT_SVR_MSGFACTORY "com.quorvel.mosra.esbmessagefactory"
#define COMMAGENT_SVR_LOG "com.quorvel.mosra.log"
#define COMMAGENT_SVR_PACK "com.quorvel.mosra.m2packsvr"

// Root of every interface.
class IKnown {
 public:
  // Stores the interface called `name` in *out and answers 1, or answers 0.
  // Whether *out is written on a miss depends on the face.
  virtual int32_t QueryInterface(const char* name, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IKnown() = default;
};

// A member of the host's message pipe.
class IMessageService : public IKnown {
 public:
  // Ownership: the receiver takes `message` over, whatever it answers.
  // `sender` is the member that passes it on.
  virtual int32_t HandleMessage(ESBMessage* message,
                                IMessageService* sender) = 0;
  // Both store `pipe` as the next pipe (borrowed; null leaves the member not
  // joined).
  virtual int32_t JoinPipe(IMessageService* pipe) = 0;
  virtual int32_t SetNextPipe(IMessageService* pipe) = 0;
  virtual int32_t LeavePipe() = 0;
  // The member's name; the text stays owned by the member.
  virtual const char* GetName() = 0;
  virtual void SetName(const char* name) = 0;
  virtual int32_t GetServiceKind() = 0;
  virtual int32_t Reserved1() = 0;
  virtual int32_t Reserved2() = 0;

 protected:
  ~IMessageService() = default;
};

// Configuration and dependency injection, during set-up only.
class IIoC : public IKnown {
 public:
  // Keys "plugin" and "pub". Always answers 1.
  virtual int32_t SetConfig(const char* key, ConfigObject* node) = 0;
  // `service` is borrowed and must outlive the component. Always answers 1.
  virtual int32_t SetDependSvr(const char* id, void* service) = 0;

 protected:
  ~IIoC() = default;
};

// Management: numbered functions and lifecycle events.
class IManager : public IKnown {
 public:
  // Runs the function named by the request's "function_id"; -1 when there is
  // none.
  virtual int32_t ProcessRequest(RequestUnpacker* request,
                                 ReplyPacker* reply) = 0;
  virtual int32_t Reserved1(intptr_t unused) = 0;
  // Type 1 registers the component with its next pipe. Always answers 1.
  virtual int32_t OnEvent(int32_t type, int32_t arg1, int32_t arg2,
                          void* context) = 0;

 protected:
  ~IManager() = default;
};

// The caller face.
//
// Ownership: a request message passed to any send belongs to the agent from
// that moment, whatever the answer. An answer stored in *out belongs to the
// caller, who disposes of it with ESBMessage::Release.
class ICommAgent : public IKnown {
 public:
  // Sends and waits up to `timeout` ms (negative: no limit). 0 with the
  // answer in *out, or -1.
  virtual int32_t SynSendRecvMsg(ESBMessage* message, ESBMessage** out,
                                 int32_t timeout) = 0;
  // Flag bit 4 set: one-way, answers 0. Clear: answers the packet id
  // (1..2147483647) to collect with AsynRecvMsg. -1 on failure.
  virtual int32_t AsynSendMsg(ESBMessage* message, int32_t flags) = 0;
  // Collects the answer to an asynchronous send, waiting up to `timeout` ms.
  // One collection per packet id at a time. 0 with the answer in *out, or -1.
  virtual int32_t AsynRecvMsg(int32_t packet_id, ESBMessage** out,
                              int32_t timeout) = 0;

 protected:
  ~ICommAgent() = default;
};

#endif  // KVX_COMMAGENT_INTERFACES_H_
