// The list-walk table; see the header.
#include "messaging/pending_call_table.h"

#include <new>

namespace commagent {

// Keeps pending calls in a doubly linked list that grows by one slot when no free one is found and
// otherwise recycles. A call takes a slot, its owner stores the packet id, a lookup by that id
// finds it, and giving it back marks it free without unlinking it. Searches are linear and run
// under one mutex, so their cost grows with the longest list reached, not with the calls now
// pending.
PendingCallTable::PendingCallTable()
    : first_(nullptr), last_(nullptr), count_(0) {}

PendingCallTable::~PendingCallTable() {
  {
    MOSRA2::CAutoMutex hold(&lock_);
    PendingCall* slot = first_;
    while (slot != nullptr) {
      // Read before the delete, since the link lives in the slot being freed.
      PendingCall* next = slot->next;
      delete slot->event;
      if (slot->reply != nullptr) slot->reply->Release();
      delete slot;
      slot = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
  }
}

PendingCall* PendingCallTable::AcquireSlot() {
  MOSRA2::CAutoMutex hold(&lock_);
  // With slots A, B, C and only B free, the walk passes A and returns B; the count stays 3.
  for (PendingCall* slot = first_; slot != nullptr; slot = slot->next) {
    if (slot->inUse == 0) {
      slot->inUse = 1;
      return slot;
    }
  }
  PendingCall* slot = new (std::nothrow) PendingCall;
  if (slot == nullptr) return nullptr;
  slot->inUse = 0;
  slot->packetId.store(0, std::memory_order_relaxed);
  slot->reply = nullptr;
  slot->event = nullptr;
  slot->prev = nullptr;
  slot->next = nullptr;
  // Made before the slot is linked, so a failure here needs only the delete.
  slot->event = new (std::nothrow) MOSRA2::CEvent(false);
  if (slot->event == nullptr) {
    delete slot;
    return nullptr;
  }
  // Append locks again while this method holds the lock, so the mutex must let its owner re-enter.
  Append(slot);
  slot->inUse = 1;
  return slot;
}

PendingCall* PendingCallTable::FindSlot(int32_t packetId) {
  MOSRA2::CAutoMutex hold(&lock_);
  for (PendingCall* slot = first_; slot != nullptr; slot = slot->next) {
    if (slot->inUse == 1 &&
        slot->packetId.load(std::memory_order_acquire) == packetId) {
      return slot;
    }
  }
  return nullptr;
}

void PendingCallTable::ReleaseSlot(PendingCall* slot) {
  MOSRA2::CAutoMutex hold(&lock_);
  if (slot == nullptr) return;
  slot->inUse = 0;
  // Without this reset, RemoveById, which ignores inUse, could still match the finished call's id.
  slot->packetId.store(-1, std::memory_order_release);
}

void PendingCallTable::Append(PendingCall* slot) {
  MOSRA2::CAutoMutex hold(&lock_);
  if (first_ == nullptr) {
    first_ = last_ = slot;
    slot->prev = slot->next = nullptr;
  } else {
    last_->next = slot;
    slot->prev = last_;
    slot->next = nullptr;
    last_ = slot;
  }
  ++count_;
}

int32_t PendingCallTable::Count() {
  MOSRA2::CAutoMutex hold(&lock_);
  return count_;
}

PendingCall* PendingCallTable::RemoveById(int32_t packetId) {
  MOSRA2::CAutoMutex hold(&lock_);
  PendingCall* slot = first_;
  while (slot != nullptr &&
         slot->packetId.load(std::memory_order_acquire) != packetId) {
    slot = slot->next;
  }
  if (slot == nullptr) return nullptr;
  // Removing C from A, B, C sets B's next to null and last_ to B.
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  else first_ = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  else last_ = slot->prev;
  slot->prev = slot->next = nullptr;
  --count_;
  return slot;
}

PendingCall* PendingCallTable::First() {
  MOSRA2::CAutoMutex hold(&lock_);
  return first_;
}

PendingCall* PendingCallTable::Last() {
  MOSRA2::CAutoMutex hold(&lock_);
  return last_;
}

}  // namespace commagent
