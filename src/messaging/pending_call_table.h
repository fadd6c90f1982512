// The pairing of answers with the calls that wait for them, for one table of
// pending calls. The component holds two tables (synchronous and
// asynchronous calls) and the one packet-id counter both draw from; the
// caller face and the pipe endpoint use a table only through the operations
// below.
//
// A call's life:
//
//   Begin    takes a free slot, draws a packet id, resets the slot's event
//            and files the slot under the id. The caller then stamps and
//            sends its message.
//   Deliver  (an answer came, any thread) stores the answer in the slot
//            filed under its packet id and signals the slot's event, or
//            releases the answer when no call holds that id.
//   Find     (asynchronous collection) names the call that holds an id.
//   Wait     waits on the call's event, holding no lock.
//   Settle   takes the answer or releases a late one, takes the slot out of
//            the index and gives it back: the call has ended.
//
// Invariants:
//
//   1. An id is held by at most one call of a table. Begin skips an id that
//      a call of this table still holds and draws the next, so the counter's
//      wraparound never pairs two calls with one id.
//   2. A call is named by its slot, its packet id and its ticket. The ticket
//      is the number of calls the slot has ended; Settle advances it. An
//      operation on a call whose ticket no longer matches (another collector
//      of the same id settled it first) touches nothing and returns -1, so
//      no collector takes an answer that is not its own, also after the
//      slot was taken by another call.
//   3. Exclusion. Everything that pairs one call (Deliver's find, store and
//      signal; Settle's take-or-release and unfiling; Begin's filing) happens
//      under the lock of the index stripe that the call's packet id hashes
//      to. So an answer is either stored while its call still holds the slot,
//      and then taken or released by that call's Settle, or it comes after
//      Settle and finds no call: Deliver releases it. No answer is stored in
//      a slot being given back, and no free slot holds one.
//   4. Answer before the wait. The event is reset and the slot filed before
//      Begin returns, so an answer delivered during the send, on any thread,
//      finds the slot and its signal lasts until the wait.
//   5. A stale signal never ends another call's wait: Begin resets the event
//      of a reused slot, and a late wake-up call is absorbed by Wait, which
//      re-checks the event.
//   6. Slots are never freed before the table. A slot named by a call stays
//      valid memory after the call ended, so a stale collector can wait on
//      its event and compare its ticket safely.
//   7. Growth to the peak (the index grows with the slots, so once the table
//      holds its peak nothing more is allocated). A new slot is made only
//      when no slot is free: Begin first takes one from its own free list,
//      then from any other, and makes a new one only while it holds every
//      free list's lock and has found them all empty. So a table never
//      holds more slots than the peak number of calls pending in it at one
//      time.
//
// Callers that share nothing share nothing here: free slots are kept in
// lists per processor (each on its own cache line, under its own lock), the
// index is split into stripes by packet id (each on its own cache line, under
// its own lock), and a slot is touched only by its call. Two calls meet only
// in the packet-id counter, one atomic step, and when their ids hash to the
// same stripe.
//
// Ownership: an answer stored by Deliver belongs to its slot until Settle
// hands it to the caller (through *out) or releases it; the table's
// destruction releases answers still held by calls never settled.
//
// Memory order: a stripe's lock orders everything done to a call under it.
// The event's Signal happens before a Wait that returns EVENT_SIGNALED (see
// q_os.h), but the waiter reads the answer only in Settle, under the stripe's
// lock, so the answer's visibility rests on the lock alone. `ticket` and
// `packetId` are atomics so that a stale collector and the tests may read
// them without the call's lock; relaxed order suffices, since a match is
// acted on only under the lock that orders the writes.
//
// Lock order: a thread holds at most one stripe lock, or one free-list lock,
// or (only while making a slot) every free-list lock in index order and
// under them one stripe lock at a time, then the list lock. Nothing else is
// taken under any of them; in particular no free-list lock is taken while a
// stripe lock is held.
#ifndef KVX_MESSAGING_PENDING_CALL_TABLE_H_
#define KVX_MESSAGING_PENDING_CALL_TABLE_H_

#include <atomic>
#include <cstdint>

#include "host/framework.h"
#include "host/q_os.h"
#include "messaging/thread_annotations.h"

namespace commagent {

constexpr int kCacheLine = 64;

// The packet ids 1, 2, ..., 2147483647, 1, ...; 0 is never handed out. One
// atomic step per id, on a cache line of its own.
class alignas(kCacheLine) PacketIdCounter {
 public:
  PacketIdCounter() = default;
  PacketIdCounter(const PacketIdCounter&) = delete;
  PacketIdCounter& operator=(const PacketIdCounter&) = delete;

  int32_t Next();
  // The id handed out last; 0 before the first.
  int32_t Last() const;
  // Makes `last` the id handed out last (0 to 2147483647).
  // Requires: no other thread uses the counter. For tests.
  void SetLast(int32_t last);

 private:
  // Ids handed out so far; the n-th id (from 0) is n mod 2147483647 + 1. It
  // takes 2^64 ids to wrap, so one fetch-and-add is the whole step.
  std::atomic<uint64_t> handed_{0};
};

// One slot. It belongs to the table and outlives every call that used it.
struct alignas(kCacheLine) PendingCall {
  // The number of calls this slot has ended. Atomic: written by Settle
  // under the call's stripe lock, read by anyone holding a ticket.
  std::atomic<uint32_t> ticket;
  // The packet id of the call holding the slot; 0 in a new slot, -1 once a
  // call ended. Atomic: written under the stripe lock of the id, read there
  // and by tests.
  std::atomic<int32_t> packetId;
  // 1 from Begin to the end of Settle, 0 otherwise. Guarded by the stripe
  // lock of the call's packet id.
  int32_t inUse;
  // The answer, null while there is none. Guarded by the stripe lock of the
  // call's packet id. A held answer belongs to the slot.
  ESBMessage* reply;
  // Made with the slot, destroyed with it; never null in a listed slot. Its
  // own operations need no lock.
  MOSRA2::CEvent* event;
  // Next slot in the same index bucket. Guarded by the slot's stripe lock.
  PendingCall* indexNext;
  // Next slot in the same free list. Guarded by that list's lock.
  PendingCall* freeNext;
  // All slots in order of making. Guarded by the table's list lock; set
  // once, when the slot is made.
  PendingCall* prev;
  PendingCall* next;
};

class PendingCallTable {
 public:
  // A call, as Begin and Find name it to the operations that follow.
  struct Call {
    PendingCall* slot = nullptr;
    int32_t packetId = 0;
    uint32_t ticket = 0;
  };

  // `ids` is borrowed and outlives the table.
  explicit PendingCallTable(PacketIdCounter* ids);
  // Releases every answer still held, destroys every slot and its event.
  // Requires: no other thread uses the table.
  ~PendingCallTable();
  PendingCallTable(const PendingCallTable&) = delete;
  PendingCallTable& operator=(const PendingCallTable&) = delete;

  // Starts a call: a free slot (a new one only when none is free), a new
  // packet id that no call of this table holds, the event reset, the slot
  // filed. False, with no id drawn and the table unchanged, when a new slot
  // or its event cannot be allocated.
  bool Begin(Call* call);
  // Pairs an answer with the call that holds `packetId`, replacing (and
  // releasing) an answer stored before, or releases it when no call does.
  // Ownership: takes `message`. Any thread.
  void Deliver(int32_t packetId, ESBMessage* message);
  // The call that holds `packetId`, in *call; false when none does.
  bool Find(int32_t packetId, Call* call);
  // Waits for the call's event; returns what CEvent::Wait returns. Holds no
  // lock. The call may have ended meanwhile; Settle then tells.
  int32_t Wait(const Call& call, int32_t timeout);
  // Ends the call. `waited` is what its Wait returned (EVENT_TIMEOUT for a
  // call that was never sent). Signalled with an answer: 0, the answer in
  // *out, which the caller then owns. Signalled without one: -1 and the
  // diagnostic line. Otherwise -1, releasing an answer that came late. A
  // call that has already ended (its ticket is stale): -1, nothing touched.
  // *out is written only on 0; `out` may be null only when waited is not
  // EVENT_SIGNALED.
  int32_t Settle(const Call& call, int32_t waited, ESBMessage** out);

  // Number of slots, in use or free.
  int32_t Count();
  // The slots in order of making, for tests and checks; read while no other
  // thread changes the table.
  PendingCall* First();
  PendingCall* Last();

 private:
  static constexpr int kStripeBits = 8;
  static constexpr int kStripes = 1 << kStripeBits;
  static constexpr int kFreeLists = 32;  // a power of two
  static constexpr int kMaxBucketBits = 22;

  // A part of the index: the slots of calls whose packet id hashes here, in
  // a chained hash table. Every stripe has 2^indexBits_ buckets, and the
  // index doubles before the table holds more slots than buckets; with no
  // bucket array yet a stripe keeps one chain in `single`.
  struct alignas(kCacheLine) Stripe {
    Lock lock;
    PendingCall* single KVX_GUARDED_BY(lock) = nullptr;
    PendingCall** buckets KVX_GUARDED_BY(lock) = nullptr;
    uint32_t bucketBits KVX_GUARDED_BY(lock) = 0;
  };

  // Free slots, by processor.
  struct alignas(kCacheLine) FreeList {
    Lock lock;
    PendingCall* head KVX_GUARDED_BY(lock) = nullptr;
  };

  static uint64_t Hash(int32_t packetId);
  Stripe& StripeOf(int32_t packetId);
  static PendingCall** BucketOf(Stripe& stripe, int32_t packetId)
      KVX_REQUIRES(stripe.lock);
  static PendingCall* Lookup(Stripe& stripe, int32_t packetId)
      KVX_REQUIRES(stripe.lock);
  static void File(Stripe& stripe, PendingCall* slot, int32_t packetId)
      KVX_REQUIRES(stripe.lock);
  static void Unfile(Stripe& stripe, PendingCall* slot, int32_t packetId)
      KVX_REQUIRES(stripe.lock);
  // Gives every stripe 2^bits buckets; false, with the index as it was,
  // when the arrays cannot be allocated. Called with every free-list lock
  // held; takes each stripe's lock in turn.
  bool GrowIndex(uint32_t bits);

  FreeList& HomeList();
  // A free slot from any list, or null when all are empty (or appear so).
  PendingCall* TakeFree();
  void GiveBack(PendingCall* slot);
  // Under every free-list lock: a free slot if one appeared meanwhile, else
  // a new slot; null when it cannot be allocated.
  PendingCall* TakeOrMake();
  // A new slot, listed, with room for it in the index; null, with the table
  // unchanged, when any of it cannot be allocated. Called by TakeOrMake.
  PendingCall* MakeSlot();

  PacketIdCounter* const ids_;  // borrowed, constant

  Stripe stripes_[kStripes];
  FreeList freeLists_[kFreeLists];
  // log2 of the buckets per stripe. Written only while every free-list lock
  // is held (making a slot), read there.
  uint32_t indexBits_ = 0;

  // Guards the list of all slots. Taken only while every free-list lock is
  // held (making a slot), or alone (reading the list).
  Lock listLock_;
  PendingCall* first_ KVX_GUARDED_BY(listLock_) = nullptr;
  PendingCall* last_ KVX_GUARDED_BY(listLock_) = nullptr;
  // Atomic: written under listLock_, read by Count without it.
  std::atomic<int32_t> count_{0};
};

}  // namespace commagent

#endif  // KVX_MESSAGING_PENDING_CALL_TABLE_H_
