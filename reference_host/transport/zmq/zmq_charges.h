// The charge of each request the ZeroMQ service reads, from the moment its
// frame is read until libzmq gives back the bytes of its answer: the whole
// protocol in one unit. The accounting (limits, fair share, the route
// table) is PeerBudget's; this unit decides when a charge is made, moved
// and ended, and on which thread.
//
// A charge's life, by operation:
//
//   Charge      (socket thread) a request frame is read: it is charged to
//               its route and account, or refused (counted by the budget).
//   End         (socket thread) a charged request that leaves without an
//               answer (it failed to decode) ends its charge at once.
//   HandIn      (socket thread) the request goes to the stage inside a
//               HandIn, which holds its charge while Submit runs, and
//               Settle ends the charge of a request consumed or refused
//               (nothing answers it).
//   Park        (socket thread, the stage's queued notice) the request goes
//               to a worker: its charge waits in the budget under its
//               packet id, before the worker can have it, since the answer
//               may come at once.
//   Unanswered  (a worker) a parked request that gets no answer (no message
//               could be had for one) ends its parked charge.
//   Answer      (the socket thread inside Submit, or a worker) takes a
//               frame for the answer's bytes. Lend moves the request's
//               charge onto it, at the answer's own size: an answer made at
//               once takes its HandIn's charge over (one Adjust); a
//               worker's takes the parked charge by packet id (ToAnswer).
//               Drop ends the charge of an answer that could not be encoded.
//   LendInOrder (socket thread) the answers made at once during one read,
//               lent together in the order they will be sent: each peer's
//               last one is lent as Lend lends, and covers the others of
//               that peer, lent as constant data (below). Their charges
//               move in one hold of the budget's lock per peer.
//   Returned    (libzmq's I/O thread, or whichever thread frees the message
//               last) libzmq gives the bytes back: the frame goes onto a
//               lock-free stack, one compare-and-swap; no lock, no refund.
//   Reap        (the socket thread each turn; a reader of the counters)
//               takes that stack whole, ends all its charges and those of
//               the frames each covers, in one hold of the budget's lock per
//               64 of them, and keeps the frames for the next answers.
//
// Constant data. A message lent with a free function costs libzmq an
// allocation of its own (the reference count and the function) and calls
// the function on its I/O thread; one lent as constant data costs neither,
// but libzmq tells nothing of when it is done with the bytes. So answers to
// one peer go as constant data except the last of each group, which keeps
// its free function and covers the constant ones before it: libzmq moves a
// connection's messages in order (its I/O thread encodes them one after
// the other, and a connection that ends has its engine destroyed before the
// messages left in its pipe are closed, which touches no constant bytes),
// so once the covering frame is returned, libzmq is done with the bytes of
// every frame it covers. The socket loop keeps each connection's messages
// in order (its backlogs included), a covering frame that is dropped
// unsent (the peer gone) is freed by its sender, and the peer's connection
// has then ended. Only a socket being closed can leave a covering frame
// freed by its sender while libzmq still writes the constant bytes before
// it; so once Retire is called (the socket loop stopping), no frame is
// freed before the destructor, which runs after the context has ended.
//
// Rules:
//   1. Every charge ends exactly once: by End, by Settle, by Unanswered or a
//      refusal after Park (RefundParked), by Drop, or by the Reap of its
//      frame.
//   2. An answer's charge ends only after libzmq gave its bytes back, so
//      what libzmq holds of answers is inside the budget's bounds. Between
//      Returned and Reap the charge is still counted: the books run ahead
//      of the truth by at most one turn of the socket thread, which turns
//      at least every millisecond while frames are lent (Reap's answer).
//   3. A Peer* stays valid while a charge on it is held (PeerBudget), so a
//      frame may name its peer until it is reaped.
//   4. The HandIn being settled is reachable only from its own thread (a
//      thread-local pointer, null elsewhere), so a worker's answer never
//      takes the charge of a request the socket thread is handing in, and
//      an answer made at once never looks for a parked one.
//   5. Frames come from two lists: the socket thread's own (no lock: only it
//      takes and reaps into it) and a shared one under a mutex (workers
//      take from it; a Reap off the socket thread and the socket thread's
//      surplus fill it). At most kKept frames of at most kKeptBytes each
//      are kept; others are freed at their Reap.
//
// Thread-safe as stated per operation. Lock order: the shared list's mutex
// and the budget's are never held together.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_CHARGES_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_CHARGES_H_

#include <atomic>
#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "objects/counter.h"
#include "objects/thread_annotations.h"
#include "stage/service_stage.h"
#include "transport/zmq/peer_budget.h"

namespace kvxhost {

// What one request is charged beyond its frame: the decoded message.
constexpr int64_t kRequestCost = static_cast<int64_t>(sizeof(HostMessage));
// What one answer is charged beyond its frame: libzmq's message and ours.
constexpr int64_t kAnswerCost = 256;

class ZmqCharges {
 public:
  class Frame;  // an answer's bytes on their way, and the charge they hold

  ZmqCharges(const PeerBudgetLimits& limits, PeerBudget::MakeTenant make);
  // Reaps what libzmq gave back and frees every frame kept. Requires: no
  // frame is lent any more (the context that held them has ended).
  ~ZmqCharges();
  ZmqCharges(const ZmqCharges&) = delete;
  ZmqCharges& operator=(const ZmqCharges&) = delete;

  // Charge: `bytes` on the route `route_id`, to the account `key` (the
  // CURVE client's key, or null for the route's own). Null when refused.
  PeerBudget::Peer* Charge(const std::string& route_id, const char* key,
                           int64_t bytes);
  // End: the charge of `bytes` on `peer` leaves with no answer.
  void End(PeerBudget::Peer* peer, int64_t bytes) {
    budget_.Refund(peer, bytes);
  }

  // HandIn: one request going to the stage on the socket thread. Made
  // just before Submit, given to it as its queued notice, settled with
  // Submit's result right after; lives on the socket thread's stack.
  class HandIn final : public ServiceStage::QueuedNotice {
   public:
    HandIn(ZmqCharges* charges, PeerBudget::Peer* peer, int32_t packet_id,
           int64_t bytes);
    HandIn(const HandIn&) = delete;
    HandIn& operator=(const HandIn&) = delete;
    // Park.
    void OnQueued() override;
    // `answered`: Submit's result. Ends the charge that nothing will take
    // over (consumed, refused, or refused after it was parked).
    void Settle(bool answered);

   private:
    friend class ZmqCharges;
    ZmqCharges* const charges_;
    PeerBudget::Peer* const peer_;
    const int32_t packet_id_;
    const int64_t bytes_;
    bool parked_ = false;  // its charge waits in the budget for a worker
    bool taken_ = false;   // an answer made at once took its charge over
  };

  // Unanswered: a parked request on `peer` with `packet_id` gets no answer.
  void Unanswered(PeerBudget::Peer* peer, int32_t packet_id) {
    budget_.RefundParked(peer, packet_id);
  }

  // Answer: a frame for the answer with `packet_id` to `peer`, its bytes
  // empty (with the capacity of earlier answers). Encode into bytes(), then
  // Lend or Drop it. Any thread that makes answers.
  Frame* Answer(PeerBudget::Peer* peer, int32_t packet_id);
  static std::string* bytes(Frame* frame);
  // Lend: the frame's bytes become `part` (lent, not copied), charged at
  // their size, `extra` bytes more the message holds, and kAnswerCost.
  // libzmq owns the frame from here on (route and peer may be gone once
  // the message is sent).
  void Lend(Frame* frame, int64_t extra, zmq::message_t* part);
  // Whether `frame` was taken on the socket thread for the request being
  // handed in, so that LendInOrder may lend it.
  static bool MadeAtOnce(const Frame* frame);
  // LendInOrder, on the socket thread: frames[i] becomes parts[i] (the
  // message's only part beside the routing id, nothing else in it), for n
  // frames that MadeAtOnce, to be sent in this order (see Constant data).
  // Requires: every message of these n is posted, in this order, before
  // any other answer made at once; one refused by a stopping loop calls
  // for Retire before the messages are freed.
  void LendInOrder(Frame* const* frames, zmq::message_t* const* parts,
                   size_t n);
  // The most frames one LendInOrder takes.
  static constexpr size_t kMaxInOrder = 16;
  // Retire, once the socket loop is stopping: from here on no frame is
  // freed before the destructor (see Constant data). Any thread.
  void Retire() { retired_.store(true, std::memory_order_release); }
  // Drop: the answer will not be sent; its charge ends.
  void Drop(Frame* frame);

  // Reap, on the socket thread; true while frames are lent (the thread
  // must turn again within a millisecond).
  bool ReapOnSocketThread() { return Reap(true); }

  // Reaps first, so the books count no charge whose bytes are back.
  PeerBudgetCounters counters();
  // A send to `route_id` would have blocked (PeerBudget::Block).
  void Block(const std::string& route_id) { budget_.Block(route_id); }

 private:
  static constexpr size_t kKept = 4096;
  static constexpr size_t kKeptBytes = 4096;
  static constexpr size_t kOwnKept = 1024;  // of kKept, the socket thread's
  // Returned: libzmq's free function for a lent frame.
  static void Returned(void* data, void* hint);
  bool Reap(bool socket_thread);
  Frame* TakeFrame(bool socket_thread);
  void Keep(Frame* frame, bool socket_thread);

  PeerBudget budget_;  // thread-safe
  // The HandIn being settled on this thread; null on every other thread.
  static thread_local HandIn* handing_in_;

  // Frames libzmq gave back, linked by their next: pushed by Returned,
  // taken whole by Reap (never one by one, so none is popped under a
  // pusher's feet).
  std::atomic<Frame*> returned_{nullptr};
  // Frames lent and not yet reaped (the covered ones too).
  std::atomic<int64_t> lent_{0};
  // Set by Retire: Keep frees nothing.
  std::atomic<bool> retired_{false};
  // The socket thread's own frames: touched only by it (rule 5).
  Frame* own_ = nullptr;
  size_t own_count_ = 0;
  Mutex shared_mutex_;
  Frame* shared_ KVXH_GUARDED_BY(shared_mutex_) = nullptr;
  size_t shared_count_ KVXH_GUARDED_BY(shared_mutex_) = 0;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_CHARGES_H_
