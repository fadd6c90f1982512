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
//   Collect  (asynchronous collection) names the call that holds an id and
//            counts the caller as one of its collectors, until its Settle.
//   Wait     waits on the call's event, holding no lock.
//   Settle   takes the answer or releases a late one, takes the slot out of
//            the index and gives it back: the call has ended.
//
// Invariants:
//
//   1. An id is held by at most one call of a table. Begin skips an id that
//      a call of this table still holds and draws the next, so the counter's
//      wraparound never pairs two calls with one id. Ids are unique per
//      table only: the two tables draw from one counter but skip only the
//      ids of their own calls, so after the counter has come round a
//      synchronous and an asynchronous call may hold the same id. The call
//      mode that every request carries, and its answer carries back,
//      chooses the table, so the two never meet.
//   2. A call is named by its slot, its packet id and its ticket. The ticket
//      is the number of calls the slot has ended, 64 bits wide so that it
//      never comes round; Settle advances it. An operation on a call whose
//      ticket or id no longer matches the slot's (another collector of the
//      same id settled it first) touches nothing and returns -1, so no
//      collector takes an answer that is not its own, also after the slot
//      was taken by another call.
//   3. Exclusion. Everything that pairs one call (Deliver's find, store and
//      signal; Settle's take-or-release, unfiling and giving back; Begin's
//      filing; Collect's count) happens under the lock of the index stripe
//      that the call's packet id hashes to. So an answer is either stored
//      while its call still holds the slot, and then taken or released by
//      that call's Settle, or it comes after Settle and finds no call:
//      Deliver releases it. No answer is stored in a slot being given back,
//      and no free slot holds one.
//   4. Answer before the wait. The event is reset and the slot filed before
//      Begin returns, so an answer delivered during the send, on any thread,
//      finds the slot and its signal lasts until the wait.
//   5. A stale signal never ends another call's wait: Begin resets the event
//      of a reused slot, and a late wake-up call is absorbed by Wait, which
//      re-checks the event.
//   6. No collector outlives its call asleep. The Settle that ends a call
//      which other collectors still count on signals the slot's event and
//      leaves the slot with them ("pinned"): it is given back by the last of
//      them to settle, so its event stays signalled until every collector
//      has seen it, and each returns -1 at once, whatever its timeout. No
//      new call is needed to wake one.
//   7. Slots are never freed before the table. A slot named by a call stays
//      valid memory after the call ended, so a stale handle can be compared
//      with the slot safely.
//   8. Growth to the peak (the index grows with the slots, so once the table
//      holds its peak nothing more is allocated). A call counts as pending
//      from the start of its Begin, before it has a slot, to the end of its
//      Settle. A slot is never in transit: Settle puts it on a free list
//      before it lets go of the stripe lock, and only then releases a late
//      answer, so a release hook that starts a call inside Settle finds the
//      slot free. Begin takes a slot from its own free list, then from any
//      other; finding them all empty, it holds every free list's lock at
//      once and looks at the slots pinned by stale collectors (they have
//      been woken and give them back at once). While fewer Begins wait than
//      slots are pinned, it joins the waiting Begins and sleeps; the last
//      collector of a pinned slot hands the slot to the Begin that has
//      waited longest and wakes it. Otherwise every slot is in use by a
//      call or promised to a waiting Begin, and a new slot is made. So a
//      new slot is made only when every slot belongs to a pending call, and
//      a table never holds more slots than the peak number of calls pending
//      in it at one time.
//
// Callers that share nothing share nothing here: free slots are kept in
// lists per processor (each on its own cache line, under its own lock), the
// index is split into stripes by packet id (each on its own cache line, under
// its own lock, with its first buckets in that line), and a slot is touched
// only by its call and the answer's delivery (which writes the answer and
// the event, both in the slot's one line). Two calls meet only in the
// packet-id counter, one atomic step, and when their ids hash to the same
// stripe.
//
// Ownership: an answer stored by Deliver belongs to its slot until Settle
// hands it to the caller (through *out) or releases it; the table's
// destruction releases answers still held by calls never settled. Every
// call named by Begin or Collect is ended by exactly one Settle of that
// handle; a handle from Find is a look only and needs none.
//
// Memory order: a stripe's lock orders everything done to a call under it.
// The event's Signal happens before a Wait that returns EVENT_SIGNALED (see
// q_os.h), but the waiter reads the answer only in Settle, under the stripe's
// lock, so the answer's visibility rests on the lock alone. `ticket` and
// `packetId` are atomics so that the tests may read them without the call's
// lock; relaxed order suffices, since a match is acted on only under the
// lock that orders the writes. A slot passes from one call's stripe lock to
// the next call's through the free list's lock.
//
// Lock order: stripe lock, then one free-list lock (Settle giving a slot
// back, which closes the window in which a slot would be neither filed nor
// free). Every free-list lock at once, in index order, is taken only with
// no other lock held (TakeOrMake's look) and let go before anything else is
// taken but the wait lock; a new slot is then made under the growth lock,
// which takes one stripe lock at a time (the index growing), then the list
// lock. The wait lock comes last, under one free-list lock (the last
// collector of a pinned slot, which holds no stripe lock then) or under all
// of them (a Begin joining the waiting Begins), or alone (a woken Begin
// taking its slot). Nothing else is taken under any of them. No stripe lock
// is ever taken while a free-list lock is held, so no thread waits for a
// stripe lock while it holds what a Settle under a stripe lock waits for:
// the order cannot turn round. A waiting Begin sleeps holding no lock.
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
  // under the call's stripe lock, read by tests without it.
  std::atomic<uint64_t> ticket;
  // The packet id of the call holding the slot; 0 in a new slot, -1 once a
  // call ended. Atomic: written under the stripe lock of the id, read there
  // and by tests.
  std::atomic<int32_t> packetId;
  // 1 from Begin to the end of Settle, 0 otherwise. Guarded by the stripe
  // lock of the call's packet id. (16 bits, with `collectors`, so that the
  // slot keeps to one cache line.)
  int16_t inUse;
  // Collectors (Collect) of the slot's call, or of its ended call while the
  // slot is pinned, that have not settled yet; at most kMaxCollectors.
  // Guarded by the stripe lock of that call's packet id; 0 whenever the
  // slot is free.
  uint16_t collectors;
  // The answer, null while there is none. Guarded by the stripe lock of the
  // call's packet id. A held answer belongs to the slot.
  ESBMessage* reply;
  // Signalled by the answer. Kept in the slot's own line, beside `reply`,
  // so that an answer's delivery writes one line, which the waiter then
  // reads whole, and no two slots' events share a line. Its own operations
  // need no lock.
  MOSRA2::CEvent event{false};
  // Next slot in the same index bucket. Guarded by the slot's stripe lock.
  PendingCall* indexNext;
  // Next slot in the same free list. Guarded by that list's lock.
  PendingCall* freeNext;
  // All slots in order of making. Guarded by the table's list lock; set
  // once, when the slot is made.
  PendingCall* prev;
  PendingCall* next;
};
static_assert(sizeof(PendingCall) == kCacheLine, "a slot is one cache line");

class PendingCallTable {
 public:
  // The most collectors one call may have at a time.
  static constexpr int kMaxCollectors = 65535;

  // A call, as Begin, Collect and Find name it to the operations that
  // follow.
  struct Call {
    PendingCall* slot = nullptr;
    int32_t packetId = 0;
    // Counted among the call's collectors (Collect): Settle uncounts it.
    bool collector = false;
    // The free list Settle gives the slot back to: that of the processor
    // which began or collected the call (any list would do).
    uint32_t home = 0;
    uint64_t ticket = 0;
  };

  // `ids` is borrowed and outlives the table.
  explicit PendingCallTable(PacketIdCounter* ids);
  // Releases every answer still held, destroys every slot.
  // Requires: no other thread uses the table.
  ~PendingCallTable();
  PendingCallTable(const PendingCallTable&) = delete;
  PendingCallTable& operator=(const PendingCallTable&) = delete;

  // Starts a call: a free slot (a new one only when every slot belongs to a
  // pending call), a new packet id that no call of this table holds, the
  // event reset, the slot filed. When no slot is free and one is pinned for
  // a Begin that does not wait yet, sleeps (no CPU) until the slot's last
  // collector hands it over. False, with no id drawn and the table
  // unchanged, when a new slot (or the index's growth) cannot be allocated.
  bool Begin(Call* call);
  // Pairs an answer with the call that holds `packetId`, replacing (and
  // releasing) an answer stored before, or releases it when no call does.
  // Ownership: takes `message`. Any thread.
  void Deliver(int32_t packetId, ESBMessage* message);
  // The call that holds `packetId`, in *call, counting the caller among its
  // collectors; false when none does, or when kMaxCollectors already wait
  // for it. A true answer must be followed by Settle of *call (after a
  // Wait, or without one).
  bool Collect(int32_t packetId, Call* call);
  // The call that holds `packetId`, in *call, as a look only: nothing is
  // counted and no Settle is owed. The call may end and its slot be taken
  // again meanwhile; Settle of such a handle answers -1 and touches
  // nothing, but a Wait on it may sleep through a later call's life. False
  // when no call holds the id.
  bool Find(int32_t packetId, Call* call);
  // Waits for the call's event; returns what CEvent::Wait returns. Holds no
  // lock. The call may have ended meanwhile; Settle then tells. For a
  // handle from Begin or Collect the wait ends, at the latest, when the
  // call ends.
  int32_t Wait(const Call& call, int32_t timeout);
  // Ends the call. `waited` is what its Wait returned (EVENT_TIMEOUT for a
  // call that was never sent). Signalled with an answer: 0, the answer in
  // *out, which the caller then owns. Signalled without one: -1 and the
  // diagnostic line. Otherwise -1, releasing an answer that came late. A
  // call that has already ended (its ticket is stale): -1, nothing touched
  // but the collector's count. *out is written only on 0; `out` may be null
  // only when waited is not EVENT_SIGNALED.
  int32_t Settle(const Call& call, int32_t waited, ESBMessage** out);

  // Number of slots, in use or free.
  int32_t Count();
  // The slots in order of making, for tests and checks; read while no other
  // thread changes the table.
  PendingCall* First();
  PendingCall* Last();
  // Makes `ticket` the ticket of the free slot `slot`, so that a test can
  // run calls through it up to the ticket's end, as PacketIdCounter::SetLast
  // does for the ids. Requires: no call holds the slot and no other thread
  // uses the table. For tests.
  static void SetTicket(PendingCall* slot, uint64_t ticket);

 private:
  static constexpr int kStripeBits = 8;
  static constexpr int kStripes = 1 << kStripeBits;
  static constexpr int kFreeLists = 32;  // a power of two
  static constexpr int kMaxBucketBits = 22;

  // A part of the index: the slots of calls whose packet id hashes here, in
  // a chained hash table. Every stripe has 2^indexBits_ buckets. Up to
  // kNearBuckets of them are kept in the stripe's own cache line, beside its
  // lock, so that pairing a call touches no line but the stripe's and the
  // slots': the line comes with the lock anyway. A larger index keeps each
  // stripe's buckets in an array of its own, aligned to cache lines, so that
  // no two stripes share a bucket line. The index doubles before the table
  // holds more slots than buckets.
  static constexpr uint32_t kNearBits = 2;
  static constexpr int kNearBuckets = 1 << kNearBits;
  struct alignas(kCacheLine) Stripe {
    Lock lock;
    // log2 of this stripe's buckets; at least kNearBits.
    uint32_t bucketBits KVX_GUARDED_BY(lock) = kNearBits;
    // `near` while bucketBits is kNearBits, `far` (owned) above.
    union Heads {
      PendingCall* near[kNearBuckets];
      PendingCall** far;
    } heads KVX_GUARDED_BY(lock) = {};
  };
  static_assert(sizeof(Stripe) == kCacheLine, "a stripe is one cache line");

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
  // Takes the slot out of the chain of `packetId`; false, with nothing
  // changed, when it is not there.
  static bool Unfile(Stripe& stripe, PendingCall* slot, int32_t packetId)
      KVX_REQUIRES(stripe.lock);
  // Gives every stripe 2^bits buckets (bits > kNearBits); false, with the
  // index as it was, when the arrays cannot be allocated. Takes each
  // stripe's lock in turn.
  bool GrowIndex(uint32_t bits) KVX_REQUIRES(growLock_);

  // A Begin waiting for a pinned slot. It lives on the waiting thread's
  // stack, from before it joins the queue until it has taken its slot.
  struct SlotWaiter {
    // Set by the collector that hands the slot over, under waitLock_.
    MOSRA2::CEvent handed{false};
    // The slot handed over; null until then. Guarded by waitLock_.
    PendingCall* slot = nullptr;
    // The next waiter, in order of arrival. Guarded by waitLock_.
    SlotWaiter* next = nullptr;
  };

  FreeList& HomeList();
  // A free slot from any list, `home` first, or null when all are empty (or
  // appear so).
  PendingCall* TakeFree(FreeList& home);
  // Puts a slot on `list`. Called under the stripe lock of the call that
  // last held the slot.
  void GiveBack(FreeList& list, PendingCall* slot);
  // The last collector of a pinned slot gives it back: to the Begin that has
  // waited longest, which it wakes, or to `list` when none waits. Called
  // with no lock held.
  void GiveBackPinned(FreeList& list, PendingCall* slot);
  // Under every free-list lock: a free slot if one appeared meanwhile; else,
  // while fewer Begins wait than slots are pinned, a pinned slot once its
  // last collector hands it over; else a new slot; null when it cannot be
  // allocated.
  PendingCall* TakeOrMake();
  // A new slot, listed, with room for it in the index; null, with the table
  // unchanged, when any of it cannot be allocated. Called by TakeOrMake,
  // with no lock held.
  PendingCall* MakeSlot();

  PacketIdCounter* const ids_;  // borrowed, constant

  Stripe stripes_[kStripes];
  FreeList freeLists_[kFreeLists];
  // Slots whose call has ended and which stale collectors still hold.
  // Raised under the ended call's stripe lock, lowered under a free-list
  // lock and waitLock_ together with the slot's return to that list or to
  // a waiting Begin, so that a reader holding every free-list lock sees the
  // slots it counts off the lists.
  std::atomic<int32_t> pinned_{0};

  // Guards the waiting Begins. Taken last (see the lock order above).
  Lock waitLock_;
  // The waiting Begins, oldest first; never more of them than slots are
  // pinned, so each has a slot that will be handed to it.
  SlotWaiter* waitHead_ KVX_GUARDED_BY(waitLock_) = nullptr;
  SlotWaiter* waitTail_ KVX_GUARDED_BY(waitLock_) = nullptr;
  int32_t waiting_ KVX_GUARDED_BY(waitLock_) = 0;

  // Serialises the making of slots and the growth of the index.
  Lock growLock_;
  // log2 of the buckets per stripe.
  uint32_t indexBits_ KVX_GUARDED_BY(growLock_) = kNearBits;

  // Guards the list of all slots. Taken only under growLock_ (making a
  // slot), or alone (reading the list).
  Lock listLock_;
  PendingCall* first_ KVX_GUARDED_BY(listLock_) = nullptr;
  PendingCall* last_ KVX_GUARDED_BY(listLock_) = nullptr;
  // Atomic: written under listLock_, read by Count without it.
  std::atomic<int32_t> count_{0};
};

}  // namespace commagent

#endif  // KVX_MESSAGING_PENDING_CALL_TABLE_H_
