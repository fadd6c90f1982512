// The host's message objects: one implementation shared by the tests, the
// reference host and the benchmarks.
//
// A HostMessage holds items by tag; an item holds integer and text values by
// index. Messages come from a HostMsgFactory, which counts every creation
// and every release, so that a message lost or released twice shows up in
// its figures. A released message is never freed before the factory ends:
// it goes back to the factory's free list (or stays parked), so a second
// Release through a stale pointer is counted instead of touching freed
// memory.
#ifndef KVX_REFHOST_OBJECTS_MESSAGE_H_
#define KVX_REFHOST_OBJECTS_MESSAGE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/framework.h"
#include "objects/thread_annotations.h"

namespace kvxhost {

class HostMsgFactory;

class HostItem final : public ESBItem {
 public:
  static constexpr int kMaxIndex = 8;
  // Text capacity a value keeps across Clear (a recycled message).
  static constexpr size_t kKeptTextCapacity = 256;

  int32_t GetInt(int32_t index) override;
  int32_t SetString(const char* text, int32_t index) override;
  int32_t SetInt(int32_t value, int32_t index) override;

  // Host-side accessors. SetText takes a text that need not end in a zero
  // byte; it holds none.
  int32_t SetText(std::string_view text, int32_t index);
  bool HasInt(int32_t index) const;
  bool HasString(int32_t index) const;
  const std::string& GetString(int32_t index) const;
  void Clear();

  // Values indexed outside [0, kMaxIndex) are dropped (ints read as 0).
  struct Value {
    int32_t integer = 0;
    bool has_int = false;
    bool has_text = false;
    std::string text;
  };
  const Value* Values() const { return values_; }
  // Bit i set: values_[i] holds an integer (int_mask) or a text (text_mask),
  // the same facts as Values()[i].has_int and has_text, one byte each, so an
  // encoder or Clear visits only the values there are.
  uint8_t int_mask() const { return int_mask_; }
  uint8_t text_mask() const { return text_mask_; }
  // Bit i set: the text at i holds a zero byte (only SetText can store one).
  uint8_t zero_mask() const { return zero_mask_; }

 private:
  // Kept in step with values_[i].has_int / has_text by every setter and by
  // Clear; written only by the message's owner, like the values. Before the
  // values, so that they share a cache line with the first of them.
  uint8_t int_mask_ = 0;
  uint8_t text_mask_ = 0;
  uint8_t zero_mask_ = 0;  // subset of text_mask_
  Value values_[kMaxIndex];
};

class HostMessage final : public ESBMessage {
 public:
  static constexpr int kMaxItems = 12;

  explicit HostMessage(HostMsgFactory* factory) : factory_(factory) {}

  int32_t Release() override;
  ESBItem* GetItem(int32_t tag) override;
  int32_t Prepare(int32_t a, int32_t b) override;

  // Host-side view: the item with `tag`, or null when it was never used.
  const HostItem* FindItem(int32_t tag) const;
  HostItem* FindItem(int32_t tag);
  // Convenience for host code: GetItem(tag)->GetInt(index), 0 when absent.
  int32_t IntAt(int32_t tag, int32_t index) const;
  std::string TextAt(int32_t tag, int32_t index) const;
  void SetIntAt(int32_t tag, int32_t index, int32_t value);
  void SetTextAt(int32_t tag, int32_t index, const char* text);

  int32_t prepare_a() const { return prepare_a_; }
  int32_t prepare_b() const { return prepare_b_; }
  bool prepared() const { return prepared_; }
  // Number of Release calls since the message was handed out.
  int32_t releases() const { return releases_.load(std::memory_order_acquire); }
  // A number unique within the factory, fixed at creation.
  uint64_t serial() const { return serial_; }

  // Items in use, for encoders: tag and item.
  int item_count() const { return item_count_; }
  int32_t tag_at(int i) const { return tags_[i]; }
  const HostItem& item_at(int i) const { return items_[i]; }

  // For decoders: a new item with `tag` after the others, without looking
  // for one that has it. Requires: no item has `tag` and item_count() <
  // kMaxItems (a decoder that checked its frame knows both).
  HostItem* AppendItem(int32_t tag) {
    tags_[item_count_] = tag;
    return &items_[item_count_++];
  }

 private:
  friend class HostMsgFactory;
  void Reset(uint64_t serial);

  HostMsgFactory* const factory_;
  // The free list of the thread that made the message last (a recycling
  // factory's; only compared, never followed). Set by NewMessage.
  const void* maker_ = nullptr;
  uint64_t serial_ = 0;
  std::atomic<int32_t> releases_{0};
  bool prepared_ = false;
  int32_t prepare_a_ = 0;
  int32_t prepare_b_ = 0;
  int item_count_ = 0;
  int32_t tags_[kMaxItems] = {};
  HostItem items_[kMaxItems];
  HostItem overflow_;  // answers GetItem once every slot is taken
};

// Makes messages and keeps the books on them. Thread-safe.
//
// A recycling factory keeps released messages on free lists: each thread
// has a small one of its own (for the factory it used last), so that a
// create or a release takes no lock; it trades batches with the factory's
// shared list under mutex_ when it runs empty or full. A thread keeps on its
// own list only the messages it made itself; those another thread made go
// to the shared list in batches, back to the threads that make such
// messages (a decoded answer released by a caller returns to the socket
// thread that decodes answers). A thread's list that
// belongs to another factory is handed back to it (when it still lives;
// the registry of live factories says so) before the thread adopts a new
// one, and at the thread's end.
class HostMsgFactory final : public ESBMsgFactory {
 public:
  // With `recycle`, released messages are handed out again by later
  // CreateMessage calls, so a long run holds only its peak. Without it every
  // message stays parked until the factory ends, and each keeps its release
  // count for inspection.
  explicit HostMsgFactory(bool recycle = false);
  ~HostMsgFactory();
  HostMsgFactory(const HostMsgFactory&) = delete;
  HostMsgFactory& operator=(const HostMsgFactory&) = delete;

  // Null when the allocation fails or when fail_next_create() was armed.
  ESBMessage* CreateMessage() override;
  // Typed form of CreateMessage for host code.
  HostMessage* NewMessage();

  // The next `n` CreateMessage calls answer null.
  void fail_next_create(int n) { fail_next_.store(n); }

  int64_t created() const;
  int64_t released() const;
  // Releases of a message that was already released.
  int64_t double_releases() const { return double_releases_.load(); }
  // Never below 0: releases are read before creations, and a message's
  // creation is counted before its release.
  int64_t alive() const;

 private:
  friend class HostMessage;
  friend struct ThreadFreeList;
  void OnRelease(HostMessage* message, int32_t releases_after);
  // Shared free list: takes up to `n` into `out`, answers how many.
  int TakeFree(HostMessage** out, int n) KVXH_EXCLUDES(mutex_);
  void GiveFree(HostMessage* const* messages, int n) KVXH_EXCLUDES(mutex_);

  // The next message serial. A factory that does not recycle hands them out
  // one by one (1, 2, ... in order of making); a recycling one hands each
  // thread a block of kSerialBlock at a time (unique, not in order), so
  // that making a message touches nothing shared.
  uint64_t NextSerial();
  static constexpr uint64_t kSerialBlock = 256;

  // Creations and releases are counted on stripes, one cache line each;
  // a thread always bumps the stripe of its slot, so threads that make and
  // release messages at once do not pull one counter's line between them.
  // A total is the sum over the stripes.
  static constexpr int kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> created{0};
    std::atomic<int64_t> released{0};
  };

  const bool recycle_;
  const uint64_t serial_;  // never reused: names the factory to free lists
  std::atomic<int> fail_next_{0};
  std::atomic<uint64_t> next_serial_{0};  // serials handed out so far
  std::atomic<int64_t> double_releases_{0};
  Stripe stripes_[kStripes];
  Mutex mutex_;
  std::vector<HostMessage*> all_ KVXH_GUARDED_BY(mutex_);   // owned
  std::vector<HostMessage*> free_ KVXH_GUARDED_BY(mutex_);  // subset of all_
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_MESSAGE_H_
