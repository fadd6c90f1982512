// The opening of every host transport's HandleMessage, its answer for a
// call it could not send, and the rule after Stop, written once for all
// transports. HostSend::Open runs the ten steps of a request handed in:
//
//    1. a null message is no request: 0;
//    2. classify it (registration or call; its mode and packet id);
//    3. count it by mode;
//    4. find the sender's entry (none once stopped, or past the table);
//    5. encode its frame;
//    6. keep a registration's frame, to send again after a reconnection;
//    7. release the message: from here the frame travels, never the message;
//    8. a message with no valid frame is counted: -1;
//    9. no entry, or stopped meanwhile: refused, counted: -1;
//   10. the transport sends the frame (Send); a call it could not send goes
//       to NotDelivered, which counts it and, with fail_fast, answers it at
//       once through its component.
//
// Steps 4, 5, 6 and 10 are the transport's (the Steps it passes: see Open).
// After Stop (MarkStopped) a message is refused and no not-delivered answer
// is made: the component may be on its way out.
//
// Threads: Open and NotDelivered run on any caller's thread (NotDelivered
// also on a transport's own threads); the counters are atomic; MarkStopped
// on the controlling thread.
#ifndef KVX_REFHOST_TRANSPORT_HOST_SEND_H_
#define KVX_REFHOST_TRANSPORT_HOST_SEND_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "commagent/interfaces.h"
#include "commagent/message_fields.h"
#include "objects/counter.h"
#include "objects/message.h"
#include "transport/request_kind.h"
#include "transport/transport.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// What every host transport counts of the requests handed in; a
// transport's counters derive from it.
struct HostSendCounters {
  Counter registrations;  // no call mode: the registration message
  Counter sync_requests;
  Counter async_requests;
  Counter oneway_requests;
  Counter other_requests;
  Counter encode_failures;    // no valid frame: released, not sent
  Counter refused;            // after Stop, past the table, or by a queue
  Counter not_delivered;      // could not be sent: released, counted
  Counter fail_fast_answers;  // of them, answered at once (fail_fast)
  // One-way requests whose frame never went: not encodable, refused, or
  // not delivered.
  Counter oneway_undelivered;
};

// Copies the rows of `c` to their places in `books`.
void FillSendBooks(const HostSendCounters& c, HostBooks* books);

// "  bad answer frames: N refused by the decoder" and each reason's count,
// for a transport's lines of the text table.
std::string RejectedFramesText(const WireCounters& wire);

class HostSend {
 public:
  // `pipe` is the transport: the sender of not-delivered answers.
  // `counters` are the transport's, and outlive this.
  HostSend(HostMsgFactory* factory, IMessageService* pipe, int fail_fast,
           HostSendCounters* counters)
      : factory_(factory), pipe_(pipe), fail_fast_(fail_fast != 0),
        counts_(*counters) {}

  // Runs the ten steps above for `message` from `sender`, with the
  // transport's part in `steps`:
  //   Entry* Find(IMessageService* sender)  step 4 (null: refused);
  //   bool Encode(const HostMessage& m)     step 5 (false: no valid frame);
  //   void Keep(Entry* entry, const HostMessage& m)  step 6, for a
  //                                          registration that encoded;
  //   int32_t Send(Entry* entry, const RequestKind& kind)  step 10.
  // Ownership: takes `message` over and releases it before Send.
  template <typename Steps>
  int32_t Open(ESBMessage* message, IMessageService* sender, Steps& steps) {
    if (message == nullptr) return 0;
    HostMessage* m = static_cast<HostMessage*>(message);
    const RequestKind kind = ClassifyRequest(*m);
    Count(kind);
    auto* entry = stopped() ? nullptr : steps.Find(sender);
    const bool encoded = steps.Encode(*m);
    if (encoded && kind.registration && entry != nullptr) steps.Keep(entry, *m);
    m->Release();
    if (!encoded) {
      ++counts_.encode_failures;
      CountOnewayUndelivered(kind.mode);
      return -1;
    }
    if (entry == nullptr || stopped()) return Refuse(kind.mode);
    return steps.Send(entry, kind);
  }

  // Counts a call that could not be sent; with fail_fast, and until Stop,
  // hands `component` (may be null: nobody to tell) a not-delivered answer
  // for a call that expects one. Ownership: the answer is the component's.
  void NotDelivered(IMessageService* component, int32_t packet_id,
                    int32_t mode);
  // Counts a frame of a `mode` request refused after the opening: -1.
  int32_t Refuse(int32_t mode);

  // From now on every message is refused and nothing is answered at once.
  // Answers whether it was stopped before (Stop is idempotent).
  bool MarkStopped() { return stopped_.exchange(true); }
  // Sequentially consistent, so that a transport can order it against
  // counts of its own (NatsPipe::counters).
  bool stopped() const { return stopped_.load(); }

 private:
  void Count(const RequestKind& kind);
  void CountOnewayUndelivered(int32_t mode) {
    if (mode == commagent::CALL_ONEWAY) ++counts_.oneway_undelivered;
  }

  HostMsgFactory* const factory_;
  IMessageService* const pipe_;
  const bool fail_fast_;
  HostSendCounters& counts_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_HOST_SEND_H_
