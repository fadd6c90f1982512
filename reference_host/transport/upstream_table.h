// The components joined to one transport pipe, each with what the transport
// keeps for it (its connections, its registration), so that every answer
// goes back to the component whose request it answers.
//
// A transport pipe may be the next pipe of any number of components, and
// each component counts its packet ids from 1, so a packet id alone does not
// tell whose an answer is. A transport therefore gives each component ways
// out of its own (a connection per component and service, a reply subject
// per component) and hands what comes back on them to that component only.
// This table finds a component's entry on the hot path of every request.
//
// Lookup (Find) takes no lock: entries are only ever added, each published
// whole before the count that makes it visible. Adding (FindOrAdd) is
// serialised by the table's mutex; the entry is made under it, so `make`
// must not call back into the table. Entries live until the table does.
// At most kMaxUpstreams components join one pipe; past it FindOrAdd
// answers null.
#ifndef KVX_REFHOST_TRANSPORT_UPSTREAM_TABLE_H_
#define KVX_REFHOST_TRANSPORT_UPSTREAM_TABLE_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "commagent/interfaces.h"

namespace kvxhost {

template <typename Entry>
class UpstreamTable {
 public:
  static constexpr int kMaxUpstreams = 16;

  UpstreamTable() = default;
  UpstreamTable(const UpstreamTable&) = delete;
  UpstreamTable& operator=(const UpstreamTable&) = delete;

  // The entry of `component`, or null when it has joined no entry yet.
  Entry* Find(const IMessageService* component) const {
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (slots_[i].component == component) return slots_[i].entry.get();
    }
    return nullptr;
  }

  // The entry of `component`; made by `make()` (a std::unique_ptr<Entry>)
  // when it has none. Null when the table is full or `make` gave nothing.
  template <typename Make>
  Entry* FindOrAdd(IMessageService* component, Make&& make) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Entry* found = Find(component)) return found;
    const int n = count_.load(std::memory_order_relaxed);
    if (n == kMaxUpstreams) return nullptr;
    std::unique_ptr<Entry> made = make();
    if (!made) return nullptr;
    slots_[n].component = component;
    slots_[n].entry = std::move(made);
    count_.store(n + 1, std::memory_order_release);
    return slots_[n].entry.get();
  }

  // Calls f(component, entry) for every entry, in the order they joined.
  template <typename F>
  void ForEach(F&& f) const {
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) f(slots_[i].component, *slots_[i].entry);
  }

  int size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    // Written once, under mutex_, before count_ publishes the slot.
    IMessageService* component = nullptr;
    std::unique_ptr<Entry> entry;
  };
  std::mutex mutex_;
  Slot slots_[kMaxUpstreams];
  std::atomic<int> count_{0};
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_UPSTREAM_TABLE_H_
