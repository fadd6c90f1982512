#include "messaging/pending_call_table.h"

#include <cstring>
#include <new>

namespace commagent {

namespace {

// Words of a bitmap of `capacity` bits with its summary levels above it:
// level 0 has a bit per rank, each further level a bit per word of the level
// below, up to a level of one word. Fills the level count and starts.
int32_t BitmapWords(int32_t capacity, int* levels, int32_t* starts) {
  int32_t total = 0;
  int32_t words = (capacity + 63) / 64;
  int n = 0;
  for (;;) {
    starts[n++] = total;
    total += words;
    if (words == 1) break;
    words = (words + 63) / 64;
  }
  *levels = n;
  return total;
}

int Log2(int32_t power_of_two) {
  int bits = 0;
  while ((int32_t{1} << bits) < power_of_two) ++bits;
  return bits;
}

}  // namespace

PendingCallTable::PendingCallTable()
    : first_(nullptr),
      last_(nullptr),
      count_(0),
      capacity_(0),
      nextRank_(0),
      byRank_(nullptr),
      freeBits_(nullptr),
      levels_(0),
      levelStart_{},
      buckets_(nullptr),
      bucketBits_(0),
      unfiled_(nullptr) {}

PendingCallTable::~PendingCallTable() {
  {
    MOSRA2::CAutoMutex hold(&lock_);
    PendingCall* slot = first_;
    while (slot != nullptr) {
      PendingCall* next = slot->next;
      delete slot->event;
      if (slot->reply != nullptr) slot->reply->Release();
      delete slot;
      slot = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
    delete[] byRank_;
    delete[] freeBits_;
    delete[] buckets_;
  }
}

PendingCall* PendingCallTable::AcquireSlot() {
  MOSRA2::CAutoMutex hold(&lock_);
  const int32_t rank = FirstFree();
  if (rank >= 0) {
    PendingCall* slot = byRank_[rank];
    MarkTaken(rank);
    slot->inUse = 1;
    AddUnfiled(slot);
    return slot;
  }
  PendingCall* slot = new (std::nothrow) PendingCall;
  if (slot == nullptr) return nullptr;
  slot->inUse = 0;
  slot->packetId.store(0, std::memory_order_relaxed);
  slot->reply = nullptr;
  slot->event = nullptr;
  slot->prev = nullptr;
  slot->next = nullptr;
  slot->rank = -1;
  slot->indexState = kUnlisted;
  slot->indexedId = 0;
  slot->indexPrev = nullptr;
  slot->indexNext = nullptr;
  slot->event = new (std::nothrow) MOSRA2::CEvent(false);
  if (slot->event == nullptr) {
    delete slot;
    return nullptr;
  }
  if (nextRank_ == capacity_ && !Reserve()) {
    delete slot->event;
    delete slot;
    return nullptr;
  }
  Append(slot);
  slot->inUse = 1;
  AddUnfiled(slot);
  return slot;
}

PendingCall* PendingCallTable::FindSlot(int32_t packetId) {
  MOSRA2::CAutoMutex hold(&lock_);
  FileStamped();
  PendingCall* found = nullptr;
  if (buckets_ != nullptr) {
    for (PendingCall* slot = buckets_[Bucket(packetId)]; slot != nullptr;
         slot = slot->indexNext) {
      if (slot->indexedId == packetId &&
          (found == nullptr || slot->rank < found->rank)) {
        found = slot;
      }
    }
  }
  for (PendingCall* slot = unfiled_; slot != nullptr; slot = slot->indexNext) {
    if (slot->packetId.load(std::memory_order_acquire) == packetId &&
        (found == nullptr || slot->rank < found->rank)) {
      found = slot;
    }
  }
  return found;
}

void PendingCallTable::ReleaseSlot(PendingCall* slot) {
  MOSRA2::CAutoMutex hold(&lock_);
  if (slot == nullptr) return;
  if (slot->indexState == kUnfiled || slot->indexState == kFiled) {
    Unindex(slot);
    slot->indexState = kFree;
    MarkFree(slot->rank);
  }
  slot->inUse = 0;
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
  slot->rank = nextRank_++;
  byRank_[slot->rank] = slot;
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
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  else first_ = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  else last_ = slot->prev;
  slot->prev = slot->next = nullptr;
  --count_;
  if (slot->indexState == kFree) {
    MarkTaken(slot->rank);
  } else if (slot->indexState != kUnlisted) {
    Unindex(slot);
  }
  // The rank stays a gap until the next Reserve closes it.
  byRank_[slot->rank] = nullptr;
  slot->indexState = kUnlisted;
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

// The index -----------------------------------------------------------------

bool PendingCallTable::Reserve() {
  if (count_ < capacity_) {
    // Only gaps fill the arrays: closing them makes room without memory.
    Rebuild();
    return true;
  }
  if (capacity_ >= kMaxCapacity) return false;
  const int32_t capacity = capacity_ == 0 ? kMinCapacity : capacity_ * 2;
  int levels = 0;
  int32_t starts[kMaxLevels];
  const int32_t words = BitmapWords(capacity, &levels, starts);
  PendingCall** by_rank = new (std::nothrow) PendingCall*[capacity];
  uint64_t* bits = new (std::nothrow) uint64_t[words];
  PendingCall** buckets = new (std::nothrow) PendingCall*[capacity];
  if (by_rank == nullptr || bits == nullptr || buckets == nullptr) {
    delete[] by_rank;
    delete[] bits;
    delete[] buckets;
    return false;
  }
  delete[] byRank_;
  delete[] freeBits_;
  delete[] buckets_;
  byRank_ = by_rank;
  freeBits_ = bits;
  buckets_ = buckets;
  capacity_ = capacity;
  levels_ = levels;
  std::memcpy(levelStart_, starts, sizeof(starts));
  bucketBits_ = Log2(capacity);
  Rebuild();
  return true;
}

void PendingCallTable::Rebuild() {
  const int32_t words = BitmapWords(capacity_, &levels_, levelStart_);
  std::memset(freeBits_, 0, sizeof(uint64_t) * static_cast<size_t>(words));
  std::memset(buckets_, 0, sizeof(PendingCall*) * static_cast<size_t>(capacity_));
  int32_t rank = 0;
  for (PendingCall* slot = first_; slot != nullptr; slot = slot->next) {
    slot->rank = rank;
    byRank_[rank] = slot;
    if (slot->indexState == kFree) {
      MarkFree(rank);
    } else if (slot->indexState == kFiled) {
      File(slot, slot->indexedId);
    }
    // Unfiled slots stay on their list, which knows no ranks.
    ++rank;
  }
  nextRank_ = rank;
}

void PendingCallTable::MarkFree(int32_t rank) {
  uint32_t index = static_cast<uint32_t>(rank);
  for (int level = 0; level < levels_; ++level) {
    uint64_t& word = freeBits_[levelStart_[level] + (index >> 6)];
    const bool was_empty = word == 0;
    word |= uint64_t{1} << (index & 63);
    if (!was_empty) break;  // the levels above already mark this word
    index >>= 6;
  }
}

void PendingCallTable::MarkTaken(int32_t rank) {
  uint32_t index = static_cast<uint32_t>(rank);
  for (int level = 0; level < levels_; ++level) {
    uint64_t& word = freeBits_[levelStart_[level] + (index >> 6)];
    word &= ~(uint64_t{1} << (index & 63));
    if (word != 0) break;  // still marked above
    index >>= 6;
  }
}

int32_t PendingCallTable::FirstFree() const {
  if (levels_ == 0) return -1;
  const uint64_t top = freeBits_[levelStart_[levels_ - 1]];
  if (top == 0) return -1;
  uint32_t index = static_cast<uint32_t>(__builtin_ctzll(top));
  for (int level = levels_ - 2; level >= 0; --level) {
    const uint64_t word = freeBits_[levelStart_[level] + index];
    index = index * 64 + static_cast<uint32_t>(__builtin_ctzll(word));
  }
  return static_cast<int32_t>(index);
}

uint32_t PendingCallTable::Bucket(int32_t packetId) const {
  // Multiplicative hashing: consecutive ids spread over the whole array.
  return (static_cast<uint32_t>(packetId) * 2654435769u) >> (32 - bucketBits_);
}

void PendingCallTable::File(PendingCall* slot, int32_t packetId) {
  PendingCall** head = &buckets_[Bucket(packetId)];
  slot->indexState = kFiled;
  slot->indexedId = packetId;
  slot->indexPrev = nullptr;
  slot->indexNext = *head;
  if (*head != nullptr) (*head)->indexPrev = slot;
  *head = slot;
}

void PendingCallTable::Unfile(PendingCall* slot) {
  if (slot->indexPrev != nullptr) {
    slot->indexPrev->indexNext = slot->indexNext;
  } else {
    buckets_[Bucket(slot->indexedId)] = slot->indexNext;
  }
  if (slot->indexNext != nullptr) slot->indexNext->indexPrev = slot->indexPrev;
  slot->indexPrev = slot->indexNext = nullptr;
}

void PendingCallTable::AddUnfiled(PendingCall* slot) {
  slot->indexState = kUnfiled;
  slot->indexedId = slot->packetId.load(std::memory_order_acquire);
  slot->indexPrev = nullptr;
  slot->indexNext = unfiled_;
  if (unfiled_ != nullptr) unfiled_->indexPrev = slot;
  unfiled_ = slot;
}

void PendingCallTable::RemoveUnfiled(PendingCall* slot) {
  if (slot->indexPrev != nullptr) slot->indexPrev->indexNext = slot->indexNext;
  else unfiled_ = slot->indexNext;
  if (slot->indexNext != nullptr) slot->indexNext->indexPrev = slot->indexPrev;
  slot->indexPrev = slot->indexNext = nullptr;
}

void PendingCallTable::FileStamped() {
  PendingCall* slot = unfiled_;
  while (slot != nullptr) {
    PendingCall* next = slot->indexNext;
    const int32_t id = slot->packetId.load(std::memory_order_acquire);
    if (id != slot->indexedId) {
      RemoveUnfiled(slot);
      File(slot, id);
    }
    slot = next;
  }
}

void PendingCallTable::Unindex(PendingCall* slot) {
  if (slot->indexState == kFiled) Unfile(slot);
  else if (slot->indexState == kUnfiled) RemoveUnfiled(slot);
}

}  // namespace commagent
