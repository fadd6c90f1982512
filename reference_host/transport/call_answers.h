// What a host's transport needs to know of the requests it carries and of
// the components that hand them in, whatever carries the frames:
//
//   * ClassifyRequest: a registration (no call mode) or a call, its mode
//     and packet id, read once before the message is released;
//   * MakeNotDeliveredAnswer: the answer a transport makes for a call it
//     could not send (see not_delivered.h), only for a call that expects
//     an answer;
//   * ComponentTable: the components joined to one pipe (up to kCapacity),
//     each given a small number when its first message comes, so that what
//     comes back can be routed to the component that asked by that number
//     alone. A pipe refuses (and counts) the messages of a component past
//     the capacity.
//
// ComponentTable is lock-free to read: slots are written once, under the
// table's mutex, and published by the release store of the count; a reader
// that sees a count sees the slots below it. A component stays in the table
// for the pipe's life (components outlive the pipe's traffic).
#ifndef KVX_REFHOST_TRANSPORT_CALL_ANSWERS_H_
#define KVX_REFHOST_TRANSPORT_CALL_ANSWERS_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "commagent/interfaces.h"
#include "objects/message.h"

namespace kvxhost {

struct RequestKind {
  bool registration = false;  // no call mode: the component's registration
  int32_t mode = 0;           // the call mode; 0 for a registration
  int32_t packet_id = 0;
};
RequestKind ClassifyRequest(const HostMessage& message);

// Whether a call of `mode` expects an answer (synchronous, asynchronous).
bool ExpectsAnswer(int32_t mode);

// A new answer from `factory` carrying `packet_id`, `mode` and the
// not-delivered mark, or null when the call expects no answer (one-way,
// no packet id) or the factory gives no message.
// Ownership: the caller owns the answer and hands it to the component.
HostMessage* MakeNotDeliveredAnswer(HostMsgFactory* factory, int32_t packet_id,
                                    int32_t mode);

class ComponentTable {
 public:
  static constexpr uint32_t kCapacity = 1024;
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of `component`, given one when it is new; kNone when the
  // table is full or `component` is null.
  uint32_t Index(IMessageService* component);
  // The component of `index`, or null when no component has it.
  IMessageService* At(uint32_t index) const;
  uint32_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;  // serialises the writers of slots_ and count_
  std::atomic<IMessageService*> slots_[kCapacity] = {};
  std::atomic<uint32_t> count_{0};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_CALL_ANSWERS_H_
