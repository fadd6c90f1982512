#include "messaging/pending_call_table.h"

#include <sched.h>

#include <cstdio>
#include <new>

namespace commagent {

namespace {

constexpr uint64_t kIdRange = 2147483647;  // ids 1..kIdRange

// A stripe's far buckets: 2^bits heads, null, on whole cache lines of their
// own. Null when they cannot be allocated.
PendingCall** NewFarBuckets(uint32_t bits) {
  const size_t count = size_t{1} << bits;
  void* memory = ::operator new[](count * sizeof(PendingCall*),
                                  std::align_val_t{kCacheLine}, std::nothrow);
  if (memory == nullptr) return nullptr;
  PendingCall** heads = static_cast<PendingCall**>(memory);
  for (size_t i = 0; i < count; ++i) heads[i] = nullptr;
  return heads;
}

void DeleteFarBuckets(PendingCall** heads) {
  ::operator delete[](heads, std::align_val_t{kCacheLine});
}

}  // namespace

// PacketIdCounter ------------------------------------------------------------

int32_t PacketIdCounter::Next() {
  const uint64_t n = handed_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int32_t>(n % kIdRange + 1);
}

int32_t PacketIdCounter::Last() const {
  const uint64_t n = handed_.load(std::memory_order_relaxed);
  return n == 0 ? 0 : static_cast<int32_t>((n - 1) % kIdRange + 1);
}

void PacketIdCounter::SetLast(int32_t last) {
  handed_.store(last <= 0 ? 0 : static_cast<uint64_t>(last),
                std::memory_order_relaxed);
}

// The table ------------------------------------------------------------------

PendingCallTable::PendingCallTable(PacketIdCounter* ids) : ids_(ids) {}

PendingCallTable::~PendingCallTable() {
  PendingCall* slot;
  {
    LockHold hold(&listLock_);
    slot = first_;
    first_ = last_ = nullptr;
  }
  while (slot != nullptr) {
    PendingCall* next = slot->next;
    if (slot->reply != nullptr) slot->reply->Release();
    delete slot;
    slot = next;
  }
  for (Stripe& stripe : stripes_) {
    LockHold hold(&stripe.lock);
    if (stripe.bucketBits > kNearBits) DeleteFarBuckets(stripe.heads.far);
    stripe.bucketBits = kNearBits;
    stripe.heads = {};
  }
}

bool PendingCallTable::Begin(Call* call) {
  FreeList& home = HomeList();
  PendingCall* slot = TakeFree(home);
  if (slot == nullptr) slot = TakeOrMake();
  if (slot == nullptr) return false;
  // Before the slot is filed: once filed, an answer may come and signal.
  // No collector of an earlier call waits on it: a slot with collectors
  // left is pinned, not free.
  slot->event.Reset();
  for (;;) {
    const int32_t id = ids_->Next();
    Stripe& stripe = StripeOf(id);
    LockHold hold(&stripe.lock);
    // An id still held by a call of this table (one never collected, a turn
    // of the counter ago) is skipped.
    if (Lookup(stripe, id) != nullptr) continue;
    slot->inUse = 1;
    slot->packetId.store(id, std::memory_order_relaxed);
    File(stripe, slot, id);
    call->slot = slot;
    call->packetId = id;
    call->collector = false;
    call->home = static_cast<uint32_t>(&home - freeLists_);
    call->ticket = slot->ticket.load(std::memory_order_relaxed);
    return true;
  }
}

void PendingCallTable::Deliver(int32_t packetId, ESBMessage* message) {
  Stripe& stripe = StripeOf(packetId);
  ESBMessage* unpaired = message;
  MOSRA2::CEvent* to_wake = nullptr;
  {
    LockHold hold(&stripe.lock);
    PendingCall* slot = Lookup(stripe, packetId);
    if (slot != nullptr) {
      // A second answer for the same call replaces the first, which nobody
      // could take any more.
      unpaired = slot->reply;
      slot->reply = message;
      if (slot->event.Signal()) to_wake = &slot->event;
    }
  }
  if (unpaired != nullptr) unpaired->Release();
  // The wake-up call, when the waiter had to park, is made after the lock is
  // let go. If the call has meanwhile ended and the slot been taken again,
  // it is a spurious wake-up for the new owner, which its wait absorbs.
  if (to_wake != nullptr) to_wake->WakeWaiters();
}

bool PendingCallTable::Collect(int32_t packetId, Call* call) {
  const uint32_t home = static_cast<uint32_t>(&HomeList() - freeLists_);
  Stripe& stripe = StripeOf(packetId);
  LockHold hold(&stripe.lock);
  PendingCall* slot = Lookup(stripe, packetId);
  if (slot == nullptr || slot->collectors == kMaxCollectors) return false;
  ++slot->collectors;
  call->slot = slot;
  call->packetId = packetId;
  call->collector = true;
  call->home = home;
  call->ticket = slot->ticket.load(std::memory_order_relaxed);
  return true;
}

bool PendingCallTable::Find(int32_t packetId, Call* call) {
  Stripe& stripe = StripeOf(packetId);
  LockHold hold(&stripe.lock);
  PendingCall* slot = Lookup(stripe, packetId);
  if (slot == nullptr) return false;
  call->slot = slot;
  call->packetId = packetId;
  call->collector = false;
  call->home = 0;
  call->ticket = slot->ticket.load(std::memory_order_relaxed);
  return true;
}

int32_t PendingCallTable::Wait(const Call& call, int32_t timeout) {
  return call.slot->event.Wait(timeout);
}

int32_t PendingCallTable::Settle(const Call& call, int32_t waited,
                                 ESBMessage** out) {
  PendingCall* const slot = call.slot;
  // The list of the processor that began or collected the call: looked up
  // once per call, and before the stripe lock is taken.
  FreeList& home = freeLists_[call.home & (kFreeLists - 1)];
  ESBMessage* late = nullptr;
  MOSRA2::CEvent* to_wake = nullptr;
  bool signalled_empty = false;
  bool last_of_pinned = false;
  int32_t result = -1;
  {
    Stripe& stripe = StripeOf(call.packetId);
    LockHold hold(&stripe.lock);
    const bool ours =
        slot->ticket.load(std::memory_order_relaxed) == call.ticket &&
        slot->packetId.load(std::memory_order_relaxed) == call.packetId;
    if (!ours || !Unfile(stripe, slot, call.packetId)) {
      // Ended already, by another collector of the same id: the slot may
      // hold another call by now, whose fields are not ours to read. But a
      // collector's slot cannot: it stays pinned until the call's last
      // collector has settled, which gives it back.
      if (call.collector) {
        --slot->collectors;
        last_of_pinned = !ours && slot->collectors == 0;
      }
    } else {
      ESBMessage* reply = slot->reply;
      slot->reply = nullptr;
      if (waited == MOSRA2::EVENT_SIGNALED) {
        if (reply != nullptr) {
          *out = reply;
          result = 0;
        } else {
          signalled_empty = true;
        }
      } else {
        // Came after the wait ended and before this lock: nobody takes it.
        late = reply;
      }
      slot->inUse = 0;
      slot->packetId.store(-1, std::memory_order_relaxed);
      slot->ticket.store(call.ticket + 1, std::memory_order_relaxed);
      if (call.collector) --slot->collectors;
      if (slot->collectors == 0) {
        // Free before the stripe lock is let go: a Begin never finds the
        // slot neither filed nor free, so it never makes one in its stead.
        GiveBack(home, slot);
      } else {
        // Other collectors of this call still count on it, perhaps asleep
        // without a limit: the signal wakes them, and lasts, since the slot
        // is not reused (and its event not reset) until the last of them
        // has settled and given it back.
        pinned_.fetch_add(1, std::memory_order_seq_cst);
        if (slot->event.Signal()) to_wake = &slot->event;
      }
    }
  }
  // The last collector of a pinned slot: the slot is this thread's alone
  // (not filed, not free, nobody counts on it) and still counted as pinned,
  // so no Begin makes a slot in its stead meanwhile. It is handed over with
  // no stripe lock held, since that may wake a waiting Begin.
  if (last_of_pinned) GiveBackPinned(home, slot);
  // A spurious wake-up if the slot has been taken again meanwhile.
  if (to_wake != nullptr) to_wake->WakeWaiters();
  // Last, once the slot is free: the release may run code that starts a
  // call.
  if (late != nullptr) late->Release();
  if (signalled_empty) {
    std::printf("\nProc[Receive a NULL esbmsg in CallSubService]!\n");
  }
  return result;
}

int32_t PendingCallTable::Count() {
  return count_.load(std::memory_order_relaxed);
}

PendingCall* PendingCallTable::First() {
  LockHold hold(&listLock_);
  return first_;
}

PendingCall* PendingCallTable::Last() {
  LockHold hold(&listLock_);
  return last_;
}

void PendingCallTable::SetTicket(PendingCall* slot, uint64_t ticket) {
  slot->ticket.store(ticket, std::memory_order_relaxed);
}

// The index ------------------------------------------------------------------

uint64_t PendingCallTable::Hash(int32_t packetId) {
  // Multiplicative hashing: consecutive ids spread over stripes and buckets.
  return static_cast<uint64_t>(static_cast<uint32_t>(packetId)) *
         0x9E3779B97F4A7C15ull;
}

PendingCallTable::Stripe& PendingCallTable::StripeOf(int32_t packetId) {
  return stripes_[Hash(packetId) >> (64 - kStripeBits)];
}

PendingCall** PendingCallTable::BucketOf(Stripe& stripe, int32_t packetId) {
  const uint64_t bits = stripe.bucketBits;
  const uint64_t index =
      (Hash(packetId) >> (64 - kStripeBits - bits)) & ((uint64_t{1} << bits) - 1);
  return bits == kNearBits ? &stripe.heads.near[index]
                           : &stripe.heads.far[index];
}

PendingCall* PendingCallTable::Lookup(Stripe& stripe, int32_t packetId) {
  for (PendingCall* slot = *BucketOf(stripe, packetId); slot != nullptr;
       slot = slot->indexNext) {
    if (slot->packetId.load(std::memory_order_relaxed) == packetId) return slot;
  }
  return nullptr;
}

void PendingCallTable::File(Stripe& stripe, PendingCall* slot,
                            int32_t packetId) {
  PendingCall** head = BucketOf(stripe, packetId);
  slot->indexNext = *head;
  *head = slot;
}

bool PendingCallTable::Unfile(Stripe& stripe, PendingCall* slot,
                              int32_t packetId) {
  for (PendingCall** link = BucketOf(stripe, packetId); *link != nullptr;
       link = &(*link)->indexNext) {
    if (*link == slot) {
      *link = slot->indexNext;
      slot->indexNext = nullptr;
      return true;
    }
  }
  return false;
}

bool PendingCallTable::GrowIndex(uint32_t bits) {
  // Every array first, so that a failure leaves the index as it was.
  PendingCall** arrays[kStripes];
  for (int i = 0; i < kStripes; ++i) {
    arrays[i] = NewFarBuckets(bits);
    if (arrays[i] == nullptr) {
      while (i > 0) DeleteFarBuckets(arrays[--i]);
      return false;
    }
  }
  for (int i = 0; i < kStripes; ++i) {
    Stripe& stripe = stripes_[i];
    PendingCall** old = nullptr;
    {
      LockHold hold(&stripe.lock);
      PendingCall* moving = nullptr;  // every filed slot, chained
      const bool was_near = stripe.bucketBits == kNearBits;
      PendingCall** const heads =
          was_near ? stripe.heads.near : stripe.heads.far;
      const size_t old_count = size_t{1} << stripe.bucketBits;
      for (size_t b = 0; b < old_count; ++b) {
        PendingCall* slot = heads[b];
        while (slot != nullptr) {
          PendingCall* next = slot->indexNext;
          slot->indexNext = moving;
          moving = slot;
          slot = next;
        }
      }
      if (!was_near) old = stripe.heads.far;
      stripe.heads.far = arrays[i];
      stripe.bucketBits = bits;
      while (moving != nullptr) {
        PendingCall* next = moving->indexNext;
        PendingCall** head =
            BucketOf(stripe, moving->packetId.load(std::memory_order_relaxed));
        moving->indexNext = *head;
        *head = moving;
        moving = next;
      }
    }
    if (old != nullptr) DeleteFarBuckets(old);
  }
  return true;
}

// Free slots -----------------------------------------------------------------

PendingCallTable::FreeList& PendingCallTable::HomeList() {
  // The processor the thread runs on: threads on different processors use
  // different lists, so taking and giving back a slot touches a line that
  // stays in this processor's cache. A thread that moves meanwhile only
  // gives its slot to another list.
  const int cpu = sched_getcpu();
  return freeLists_[static_cast<unsigned>(cpu < 0 ? 0 : cpu) &
                    (kFreeLists - 1)];
}

PendingCall* PendingCallTable::TakeFree(FreeList& home) {
  FreeList* list = &home;
  for (int i = 0; i < kFreeLists; ++i) {
    {
      LockHold hold(&list->lock);
      PendingCall* slot = list->head;
      if (slot != nullptr) {
        list->head = slot->freeNext;
        slot->freeNext = nullptr;
        return slot;
      }
    }
    list = list + 1 == freeLists_ + kFreeLists ? freeLists_ : list + 1;
  }
  return nullptr;
}

void PendingCallTable::GiveBack(FreeList& list, PendingCall* slot) {
  LockHold hold(&list.lock);
  slot->freeNext = list.head;
  list.head = slot;
}

void PendingCallTable::GiveBackPinned(FreeList& list, PendingCall* slot) {
  LockHold hold(&list.lock);
  LockHold wait(&waitLock_);
  pinned_.fetch_sub(1, std::memory_order_relaxed);
  SlotWaiter* const waiter = waitHead_;
  if (waiter == nullptr) {
    slot->freeNext = list.head;
    list.head = slot;
    return;
  }
  waitHead_ = waiter->next;
  if (waitHead_ == nullptr) waitTail_ = nullptr;
  --waiting_;
  waiter->slot = slot;
  // Set whole under waitLock_: the waiter takes waitLock_ before it leaves,
  // so its event, on its stack, outlives the wake-up call.
  waiter->handed.Set();
}

// Holds every free-list lock at once, which the analysis cannot follow
// through a loop; the locks are taken in index order, the wait lock only
// under them, and all are let go before a slot is made or waited for.
PendingCall* PendingCallTable::TakeOrMake() KVX_NO_THREAD_SAFETY_ANALYSIS {
  for (FreeList& list : freeLists_) list.lock.Acquire();
  PendingCall* slot = nullptr;
  // Every free slot is on one of these lists, and none comes or goes while
  // they are all held: a slot leaving a stripe lock is already on a list,
  // and a pinned one stays counted in pinned_ until it is on a list or
  // handed to a waiting Begin.
  for (FreeList& list : freeLists_) {
    if (list.head != nullptr) {
      slot = list.head;
      list.head = slot->freeNext;
      slot->freeNext = nullptr;
      break;
    }
  }
  // Fewer Begins waiting than slots pinned: a pinned slot is left for this
  // one. Otherwise every slot is in use by a call or promised to a Begin
  // that waits, and each of those is a pending call.
  SlotWaiter me;
  bool wait = false;
  if (slot == nullptr && pinned_.load(std::memory_order_seq_cst) != 0) {
    waitLock_.Acquire();
    if (waiting_ < pinned_.load(std::memory_order_seq_cst)) {
      if (waitTail_ != nullptr) waitTail_->next = &me;
      else waitHead_ = &me;
      waitTail_ = &me;
      ++waiting_;
      wait = true;
    }
    waitLock_.Release();
  }
  for (int i = kFreeLists - 1; i >= 0; --i) freeLists_[i].lock.Release();
  if (slot != nullptr) return slot;
  // Made with no free-list lock held, as the index's growth takes the
  // stripe locks; the slot counts for this call, pending since its Begin.
  if (!wait) return MakeSlot();
  // The stale collectors were woken when their call ended and each gives
  // the slot back at once; the last hands it here. No lock is held while
  // this thread sleeps, so none of them waits for it.
  while (me.handed.Wait(-1) != MOSRA2::EVENT_SIGNALED) {
  }
  // The hand-over ends under waitLock_: once this thread holds it, the
  // collector no longer touches `me`.
  LockHold wait_done(&waitLock_);
  return me.slot;
}

PendingCall* PendingCallTable::MakeSlot() {
  PendingCall* slot = new (std::nothrow) PendingCall;
  if (slot == nullptr) return nullptr;
  LockHold grow(&growLock_);
  // Room in the index for one more call: a bucket per call on average.
  const int32_t count = count_.load(std::memory_order_relaxed);
  if (count + 1 > (kStripes << indexBits_) && indexBits_ < kMaxBucketBits) {
    if (!GrowIndex(indexBits_ + 1)) {
      delete slot;
      return nullptr;
    }
    ++indexBits_;
  }
  slot->ticket.store(0, std::memory_order_relaxed);
  slot->packetId.store(0, std::memory_order_relaxed);
  slot->inUse = 0;
  slot->collectors = 0;
  slot->reply = nullptr;
  slot->indexNext = nullptr;
  slot->freeNext = nullptr;
  slot->next = nullptr;
  LockHold hold(&listLock_);
  slot->prev = last_;
  if (last_ != nullptr) last_->next = slot;
  else first_ = slot;
  last_ = slot;
  count_.store(count + 1, std::memory_order_relaxed);
  return slot;
}

}  // namespace commagent
