#include "objects/message.h"

#include <cstring>
#include <new>
#include <utility>

namespace kvxhost {

namespace {
const std::string kEmpty;
bool IndexOk(int32_t index) {
  return index >= 0 && index < HostItem::kMaxIndex;
}
}  // namespace

int32_t HostItem::GetInt(int32_t index) {
  return IndexOk(index) ? values_[index].integer : 0;
}

int32_t HostItem::SetString(const char* text, int32_t index) {
  if (!IndexOk(index)) return -1;
  // From a C string: never a zero byte inside.
  values_[index].text = text != nullptr ? text : "";
  values_[index].has_text = true;
  text_mask_ |= static_cast<uint8_t>(1u << index);
  zero_mask_ &= static_cast<uint8_t>(~(1u << index));
  return 0;
}

int32_t HostItem::SetText(std::string_view text, int32_t index) {
  if (!IndexOk(index)) return -1;
  values_[index].text.assign(text.data(), text.size());
  values_[index].has_text = true;
  const auto bit = static_cast<uint8_t>(1u << index);
  text_mask_ |= bit;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    zero_mask_ |= bit;
  } else {
    zero_mask_ &= static_cast<uint8_t>(~bit);
  }
  return 0;
}

int32_t HostItem::SetInt(int32_t value, int32_t index) {
  if (!IndexOk(index)) return -1;
  values_[index].integer = value;
  values_[index].has_int = true;
  int_mask_ |= static_cast<uint8_t>(1u << index);
  return 0;
}

bool HostItem::HasInt(int32_t index) const {
  return IndexOk(index) && values_[index].has_int;
}

bool HostItem::HasString(int32_t index) const {
  return IndexOk(index) && values_[index].has_text;
}

const std::string& HostItem::GetString(int32_t index) const {
  return IndexOk(index) ? values_[index].text : kEmpty;
}

void HostItem::Clear() {
  // Only the values there are: a recycled message is reset on every
  // CreateMessage.
  for (unsigned used = int_mask_ | text_mask_; used != 0; used &= used - 1) {
    Value& v = values_[__builtin_ctz(used)];
    v.integer = 0;
    v.has_int = false;
    v.has_text = false;
    // A short text keeps its capacity, so a recycled message does not
    // allocate for it again; a long one gives it back, so a pool of
    // recycled messages holds at most kKeptTextCapacity per value whatever
    // texts passed through it.
    if (v.text.capacity() > kKeptTextCapacity) {
      std::string().swap(v.text);
    } else {
      v.text.clear();
    }
  }
  int_mask_ = text_mask_ = zero_mask_ = 0;
}

int32_t HostMessage::Release() {
  const int32_t after = releases_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (factory_ != nullptr) factory_->OnRelease(this, after);
  return 0;
}

ESBItem* HostMessage::GetItem(int32_t tag) {
  if (HostItem* found = FindItem(tag)) return found;
  if (item_count_ == kMaxItems) return &overflow_;
  tags_[item_count_] = tag;
  return &items_[item_count_++];
}

int32_t HostMessage::Prepare(int32_t a, int32_t b) {
  prepared_ = true;
  prepare_a_ = a;
  prepare_b_ = b;
  return 0;
}

const HostItem* HostMessage::FindItem(int32_t tag) const {
  for (int i = 0; i < item_count_; ++i) {
    if (tags_[i] == tag) return &items_[i];
  }
  return nullptr;
}

HostItem* HostMessage::FindItem(int32_t tag) {
  return const_cast<HostItem*>(
      static_cast<const HostMessage*>(this)->FindItem(tag));
}

int32_t HostMessage::IntAt(int32_t tag, int32_t index) const {
  const HostItem* item = FindItem(tag);
  return item != nullptr && item->HasInt(index) ? item->Values()[index].integer
                                                : 0;
}

std::string HostMessage::TextAt(int32_t tag, int32_t index) const {
  const HostItem* item = FindItem(tag);
  return item != nullptr ? item->GetString(index) : std::string();
}

void HostMessage::SetIntAt(int32_t tag, int32_t index, int32_t value) {
  GetItem(tag)->SetInt(value, index);
}

void HostMessage::SetTextAt(int32_t tag, int32_t index, const char* text) {
  GetItem(tag)->SetString(text, index);
}

void HostMessage::Reset(uint64_t serial) {
  serial_ = serial;
  releases_.store(0, std::memory_order_relaxed);
  prepared_ = false;
  prepare_a_ = prepare_b_ = 0;
  for (int i = 0; i < item_count_; ++i) items_[i].Clear();
  item_count_ = 0;
  overflow_.Clear();
}

namespace {

// Factories alive now, by serial. A thread's free list is handed back to its
// factory only while this says it lives; a factory leaves it before it
// frees its messages. Lock order: live_mutex, then a factory's mutex_
// (Drop hands a list back under it).
Mutex live_mutex;
std::vector<std::pair<uint64_t, HostMsgFactory*>>& LiveFactories()
    KVXH_REQUIRES(live_mutex) {
  static std::vector<std::pair<uint64_t, HostMsgFactory*>> live;
  return live;
}
std::atomic<uint64_t> factory_serial{0};

// The calling thread's stripe of every factory's counts: threads take
// slots in turn as they first count something.
std::atomic<unsigned> stripe_slots{0};  // wraps; only its remainder counts
thread_local int t_stripe = -1;

int ThreadStripe(int stripes) {
  if (t_stripe < 0) {
    t_stripe = static_cast<int>(
        stripe_slots.fetch_add(1, std::memory_order_relaxed) %
        static_cast<unsigned>(stripes));
  }
  return t_stripe;
}

}  // namespace

// One thread's free lists, for one factory at a time.
//
// A message released by the thread that made it stays on this thread's own
// list (`items`), to be made again here: its lines are still in this core's
// cache. One made by another thread (an answer a socket thread decoded and a
// caller released) waits in `foreign` and goes to the shared list in
// batches, from which the threads that make such messages take them back.
struct ThreadFreeList {
  static constexpr int kCapacity = 64;
  static constexpr int kBatch = 32;  // moved to or from the shared list
  uint64_t owner = 0;                // serial of the factory; 0: none
  int count = 0;
  HostMessage* items[kCapacity] = {};
  int foreign_count = 0;
  HostMessage* foreign[kBatch] = {};
  // The owner's message serials this thread may still hand out:
  // [serial_next, serial_end).
  uint64_t serial_next = 0;
  uint64_t serial_end = 0;

  ~ThreadFreeList() { Drop(); }

  // Hands the list back to its factory, if it lives, and empties it.
  void Drop() {
    if (owner == 0) return;
    if (count > 0 || foreign_count > 0) {
      MutexLock guard(&live_mutex);
      for (const auto& [serial, factory] : LiveFactories()) {
        if (serial == owner) {
          factory->GiveFree(items, count);
          factory->GiveFree(foreign, foreign_count);
          break;
        }
      }
    }
    count = foreign_count = 0;
    owner = 0;
    serial_next = serial_end = 0;
  }

  // The list for `factory`, adopting it when it was another's.
  void Adopt(uint64_t serial) {
    if (owner == serial) return;
    Drop();
    owner = serial;
  }
};

namespace {
thread_local ThreadFreeList t_free;
}  // namespace

HostMsgFactory::HostMsgFactory(bool recycle)
    : recycle_(recycle), serial_(++factory_serial) {
  if (!recycle_) return;
  MutexLock guard(&live_mutex);
  LiveFactories().emplace_back(serial_, this);
}

HostMsgFactory::~HostMsgFactory() {
  if (recycle_) {
    MutexLock guard(&live_mutex);
    auto& live = LiveFactories();
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i].first == serial_) {
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  // Free lists of threads still naming this factory are dropped unused:
  // its serial is never matched again.
  for (HostMessage* m : all_) delete m;
}

int HostMsgFactory::TakeFree(HostMessage** out, int n) {
  MutexLock guard(&mutex_);
  int taken = 0;
  while (taken < n && !free_.empty()) {
    out[taken++] = free_.back();
    free_.pop_back();
  }
  return taken;
}

void HostMsgFactory::GiveFree(HostMessage* const* messages, int n) {
  MutexLock guard(&mutex_);
  free_.insert(free_.end(), messages, messages + n);
}

ESBMessage* HostMsgFactory::CreateMessage() { return NewMessage(); }

HostMessage* HostMsgFactory::NewMessage() {
  int pending = fail_next_.load();
  while (pending > 0) {
    if (fail_next_.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  HostMessage* message = nullptr;
  if (recycle_) {
    ThreadFreeList& list = t_free;
    list.Adopt(serial_);
    if (list.count == 0) {
      list.count = TakeFree(list.items, ThreadFreeList::kBatch);
    }
    if (list.count > 0) {
      message = list.items[--list.count];
      // The message handed out next, asked for now. Reset reads its first
      // lines first, and they are seldom in this core's cache any more: an
      // answer the socket thread decoded comes back to it only after a
      // caller has released it and it has waited in lists among hundreds
      // of others. Fetched meanwhile, they are here by the next create (on
      // that thread, Reset went from about 0.12 us per answer to too little
      // to show).
      if (list.count > 0) __builtin_prefetch(list.items[list.count - 1]);
    }
  }
  if (message == nullptr) {
    message = new (std::nothrow) HostMessage(this);
    if (message == nullptr) return nullptr;
    MutexLock guard(&mutex_);
    all_.push_back(message);
  }
  stripes_[ThreadStripe(kStripes)].created.fetch_add(1);
  message->Reset(NextSerial());
  if (recycle_) message->maker_ = &t_free;
  return message;
}

uint64_t HostMsgFactory::NextSerial() {
  if (!recycle_) return next_serial_.fetch_add(1) + 1;
  ThreadFreeList& list = t_free;  // adopted for this factory by NewMessage
  if (list.serial_next == list.serial_end) {
    list.serial_next = next_serial_.fetch_add(kSerialBlock) + 1;
    list.serial_end = list.serial_next + kSerialBlock;
  }
  return list.serial_next++;
}

int64_t HostMsgFactory::created() const {
  int64_t total = 0;
  for (const Stripe& stripe : stripes_) total += stripe.created.load();
  return total;
}

int64_t HostMsgFactory::released() const {
  int64_t total = 0;
  for (const Stripe& stripe : stripes_) total += stripe.released.load();
  return total;
}

int64_t HostMsgFactory::alive() const {
  const int64_t gone = released();
  return created() - gone;
}

void HostMsgFactory::OnRelease(HostMessage* message, int32_t releases_after) {
  if (releases_after != 1) {
    double_releases_.fetch_add(1);
    return;
  }
  stripes_[ThreadStripe(kStripes)].released.fetch_add(1);
  if (!recycle_) return;
  ThreadFreeList& list = t_free;
  list.Adopt(serial_);
  if (message->maker_ != &list) {
    list.foreign[list.foreign_count++] = message;
    if (list.foreign_count == ThreadFreeList::kBatch) {
      GiveFree(list.foreign, list.foreign_count);
      list.foreign_count = 0;
    }
    return;
  }
  if (list.count == ThreadFreeList::kCapacity) {
    // Full: the older half goes to the shared list in one step.
    GiveFree(list.items, ThreadFreeList::kBatch);
    for (int i = ThreadFreeList::kBatch; i < list.count; ++i) {
      list.items[i - ThreadFreeList::kBatch] = list.items[i];
    }
    list.count -= ThreadFreeList::kBatch;
  }
  list.items[list.count++] = message;
}

}  // namespace kvxhost
