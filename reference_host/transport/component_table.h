// The components joined to one host pipe (up to Capacity), whatever
// carries their frames: ComponentTableOf<Entry, Capacity> gives each a small
// number when it joins and, in a table that holds them, an Entry: what the
// transport keeps for it (its connections, its registration). What comes
// back is routed to the component that asked by that number or that entry
// alone, since every component counts its packet ids from 1.
// ComponentTable is the table of numbers only. A pipe refuses (and counts)
// the messages of a component past the capacity.
//
// A component table is lock-free to read (Find, At, EntryAt, ForEach): a
// slot and its entry are written once, under the table's mutex, and
// published by the release store of the count; a reader that sees a count
// sees the slots below it. Joining (Index, Join) takes the mutex only for a
// component that is new. A component and its entry stay in the table for
// the table's life (components outlive the pipe's traffic).
#ifndef KVX_REFHOST_TRANSPORT_COMPONENT_TABLE_H_
#define KVX_REFHOST_TRANSPORT_COMPONENT_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "commagent/interfaces.h"
#include "objects/thread_annotations.h"

namespace kvxhost {

// The entry of a table of numbers only.
struct NoEntry {};

template <typename Entry, uint32_t Capacity>
class ComponentTableOf {
 public:
  static constexpr uint32_t kCapacity = Capacity;
  static constexpr uint32_t kNone = UINT32_MAX;

  ComponentTableOf() = default;
  ComponentTableOf(const ComponentTableOf&) = delete;
  ComponentTableOf& operator=(const ComponentTableOf&) = delete;

  // The number of `component`; kNone when it has not joined.
  uint32_t Find(const IMessageService* component) const {
    return FindBelow(component, 0, count_.load(std::memory_order_acquire));
  }
  // The number of `component`, which joins with `make()`'s entry (a
  // std::unique_ptr<Entry>) when it is new. kNone when the table is full or
  // make() gives nothing (a later call may try again). make() runs at most
  // once per component that joins, under the table's mutex: it must not
  // call back into the table. A null component joins as any other (what
  // a pipe is handed with no sender has an entry too).
  template <typename Make>
  uint32_t Join(IMessageService* component, Make&& make)
      KVXH_EXCLUDES(mutex_) {
    const uint32_t seen = count_.load(std::memory_order_acquire);
    const uint32_t found = FindBelow(component, 0, seen);
    if (found != kNone) return found;
    MutexLock guard(&mutex_);
    const uint32_t now = count_.load(std::memory_order_relaxed);
    const uint32_t added = FindBelow(component, seen, now);
    if (added != kNone) return added;
    if (now == kCapacity) return kNone;
    std::unique_ptr<Entry> entry = make();
    if (!entry) return kNone;
    entries_[now] = std::move(entry);
    slots_[now].store(component, std::memory_order_relaxed);
    count_.store(now + 1, std::memory_order_release);
    return now;
  }
  // Join with a default entry, for a table of numbers only; kNone for a
  // null component.
  uint32_t Index(IMessageService* component) {
    if (component == nullptr) return kNone;
    return Join(component, [] { return std::make_unique<Entry>(); });
  }
  // The component of `index`, or null when no component has it.
  IMessageService* At(uint32_t index) const {
    if (index >= count_.load(std::memory_order_acquire)) return nullptr;
    return slots_[index].load(std::memory_order_relaxed);
  }
  // The entry of `index`, or null when no component has it.
  Entry* EntryAt(uint32_t index) const {
    if (index >= count_.load(std::memory_order_acquire)) return nullptr;
    return entries_[index].get();
  }
  // Calls f(component, entry) for every component, in the order they
  // joined.
  template <typename F>
  void ForEach(F&& f) const {
    const uint32_t n = count_.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
      f(slots_[i].load(std::memory_order_relaxed), *entries_[i]);
    }
  }
  uint32_t size() const { return count_.load(std::memory_order_acquire); }

  // The mutex Join holds while make() runs, named only in the lock order of
  // what make() takes: `Mutex mutex_ KVXH_ACQUIRED_AFTER(table.join_mutex())`.
  const Mutex& join_mutex() const KVXH_RETURN_CAPABILITY(mutex_) {
    return mutex_;
  }

 private:
  // Requires: slots below `to` published (count_ read with acquire, or the
  // mutex held).
  uint32_t FindBelow(const IMessageService* component, uint32_t from,
                     uint32_t to) const {
    for (uint32_t i = from; i < to; ++i) {
      if (slots_[i].load(std::memory_order_relaxed) == component) return i;
    }
    return kNone;
  }

  // Serialises the writers of the slots and count_. Lock order: this
  // mutex, then what make() takes (a pipe's own mutex: ZmqPipe's make()
  // takes its spare entry under it); never the other way round. A pipe's
  // mutex says so (KVXH_ACQUIRED_AFTER(join_mutex())), and so do the pipe's
  // functions that join (KVXH_EXCLUDES of the pipe's mutex).
  Mutex mutex_;
  // Slot i and entry i: written once, under mutex_, before count_ > i
  // publishes them; read by anyone after.
  std::atomic<IMessageService*> slots_[kCapacity] = {};
  std::unique_ptr<Entry> entries_[kCapacity];
  std::atomic<uint32_t> count_{0};
};

using ComponentTable = ComponentTableOf<NoEntry, 1024>;

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_COMPONENT_TABLE_H_
