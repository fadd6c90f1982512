// The host's NATS pipe: several connections to the bus (`connections` of
// NatsOptions), each a NatsPipe of its own (connection, reply token,
// publisher thread, component table). A caller thread keeps to one
// connection, given in turn at its first call, so that its requests stay
// in order; the registrations and the start's check that somebody serves
// the name go over the first. Each connection subscribes to its own
// token's subjects, where its answers and the server's "no responders" to
// its requests come; the first subscribes to the whole inbox instead and
// counts as forged what carries none of the host's tokens, as one
// connection alone does (the copies it gets of the others' answers it
// drops: the price of counting forgeries is one more delivery of each).
// The connections share the clock of the last answer and the frame
// decoder's counts.
//
// Threads and ownership: as NatsPipe's, whose contract each connection
// keeps; Open, CheckRefusals, WaitServed and Stop on the host's main
// thread, before or after the callers.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_PIPES_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_PIPES_H_

#include <memory>
#include <string>
#include <vector>

#include "transport/nats/nats_pipe.h"

namespace kvxhost {

class NatsPipes final : public PipeMember {
 public:
  // `options` must have passed CheckNatsOptions; `report` may be null.
  NatsPipes(HostMsgFactory* factory, const NatsOptions& options, FILE* report);
  ~NatsPipes();  // Stop()
  NatsPipes(const NatsPipes&) = delete;
  NatsPipes& operator=(const NatsPipes&) = delete;

  // Opens every connection; false with the first failure's line.
  bool Open(std::string* error);
  bool CheckRefusals(std::string* error);
  bool WaitServed(std::string* error) { return pipes_[0]->WaitServed(error); }
  void WaitQuiet(int quiet_ms, int max_ms) const {
    clock_.WaitQuiet(quiet_ms, max_ms);
  }
  void Stop();

  // Summed over the connections (components and max_payload: the first's).
  NatsPipeCounters counters() const;
  WireCounters wire() const { return decoder_.counters(); }
  const std::string& inbox() const { return pipes_[0]->inbox(); }
  const std::string& servers() const { return pipes_[0]->servers(); }
  std::string registered_key() const { return pipes_[0]->registered_key(); }
  size_t size() const { return pipes_.size(); }

  // IMessageService: handed to the caller thread's connection (a
  // registration to the first), which takes `message` over.
  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return "nats-transport"; }

 private:
  AnswerClock clock_;
  WireDecoder decoder_;  // thread-safe
  std::vector<std::unique_ptr<NatsPipe>> pipes_;  // constant after the
                                                   // constructor
  std::vector<NatsPipe*> all_;  // the same, for the first's dispatch
};

// Adds `from`'s counts to *into.
void AddCounters(const NatsPipeCounters& from, NatsPipeCounters* into);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_PIPES_H_
