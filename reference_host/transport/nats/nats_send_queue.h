// The bounded queue between the host's callers and the one thread that
// writes their requests to libnats.
//
// A caller never writes to the socket: it encodes its request on its own
// thread and hands the frame in here (Push), which takes the queue's mutex
// only for a swap of two strings and a few fields, never across a socket
// write. The publisher thread (Take) moves a batch out under the same
// mutex and publishes it outside it. So a write that cannot progress (a
// cut link, a stopped server) holds the publisher alone, inside libnats
// and its connection lock; callers keep returning at once. A frame is not
// queued behind a publisher that is held up: once the oldest waiting frame
// has waited longer than the stall limit, or the queue is full, Push
// refuses at once, a send not delivered that its caller may learn of now
// rather than at its timeout.
//
// No allocation per call once warm: each slot keeps its string, and a Push
// swaps the caller's frame into the slot and the slot's old buffer back to
// the caller, so capacities circulate among the callers' buffers and the
// slots instead of being freed and made again.
//
// Memory: at most `capacity` frames wait, each at most kWireMaxFrameSize
// bytes; a slot's buffer keeps the capacity of the largest frame it held
// (kWarmFrameBytes at least, from the start).
//
// Threads: any number of Push callers, one Take caller. Every field of the
// ring is guarded by mutex_.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_SEND_QUEUE_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_SEND_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commagent/interfaces.h"
#include "objects/thread_annotations.h"
#include "transport/nats/nats_options.h"

namespace kvxhost {

// One request on its way to libnats.
struct NatsOutgoing {
  // Room for the longest reply subject (kMaxSubjectSize) and its zero.
  static constexpr size_t kMaxReply = kMaxSubjectSize + 1;
  std::string frame;
  char reply[kMaxReply] = "";  // empty: published with no reply subject
  bool registration = false;   // to the registration subject
  IMessageService* component = nullptr;  // who asked; null for a one-way
  int32_t packet_id = 0;
  int32_t mode = 0;
  std::chrono::steady_clock::time_point queued;
};

class NatsSendQueue {
 public:
  // Every buffer a frame may land in starts with this much room, so that
  // a request of common size allocates nothing even on the ring's first
  // round (its caller gets a slot's buffer back for its next one).
  static constexpr size_t kWarmFrameBytes = 256;

  // `stall`: how long the oldest frame may wait before Push refuses.
  NatsSendQueue(size_t capacity, std::chrono::steady_clock::duration stall)
      : stall_(stall), slots_(capacity) {
    for (NatsOutgoing& slot : slots_) slot.frame.reserve(kWarmFrameBytes);
  }

  enum class PushResult { kQueued, kFull, kStalled, kClosed };
  NatsSendQueue(const NatsSendQueue&) = delete;
  NatsSendQueue& operator=(const NatsSendQueue&) = delete;

  // Swaps *frame into a free slot with the other fields (reply may be null:
  // none) and answers kQueued; *frame then holds a buffer of the queue's to
  // reuse. Otherwise nothing was taken: kFull, kStalled (the oldest frame
  // has waited longer than the stall limit), kClosed.
  PushResult Push(std::string* frame, const char* reply, bool registration,
                  IMessageService* component, int32_t packet_id,
                  int32_t mode) {
    const auto now = std::chrono::steady_clock::now();
    bool wake = false;
    {
      MutexLock guard(&mutex_);
      if (closed_) return PushResult::kClosed;
      if (size_ > 0 && now - slots_[head_].queued > stall_) {
        return PushResult::kStalled;
      }
      if (size_ == slots_.size()) return PushResult::kFull;
      NatsOutgoing& slot = slots_[(head_ + size_) % slots_.size()];
      slot.frame.swap(*frame);
      // A subject longer than the room is cut (the pipe's never are:
      // kMaxSubjectSize bounds them).
      const size_t size =
          reply != nullptr ? strnlen(reply, NatsOutgoing::kMaxReply - 1) : 0;
      std::memcpy(slot.reply, reply != nullptr ? reply : "", size);
      slot.reply[size] = '\0';
      slot.registration = registration;
      slot.component = component;
      slot.packet_id = packet_id;
      slot.mode = mode;
      slot.queued = now;
      ++size_;
      wake = taker_waiting_;
      taker_waiting_ = false;
    }
    if (wake) cv_.notify_one();
    return PushResult::kQueued;
  }

  // Waits until something is queued or the queue is closed, then swaps up
  // to `max` entries into out[0..n) (their frames' buffers go back to the
  // slots) and answers n. 0 only once closed and empty.
  size_t Take(NatsOutgoing* out, size_t max) {
    MutexLock lock(&mutex_);
    while (size_ == 0 && !closed_) {
      taker_waiting_ = true;
      lock.Wait(cv_);
    }
    size_t n = 0;
    while (n < max && size_ > 0) {
      NatsOutgoing& slot = slots_[head_];
      out[n].frame.swap(slot.frame);
      std::memcpy(out[n].reply, slot.reply, sizeof slot.reply);
      out[n].registration = slot.registration;
      out[n].component = slot.component;
      out[n].packet_id = slot.packet_id;
      out[n].mode = slot.mode;
      out[n].queued = slot.queued;
      head_ = (head_ + 1) % slots_.size();
      --size_;
      ++n;
    }
    return n;
  }

  // Push answers kClosed from now on; Take empties the queue, then answers 0.
  void Close() {
    {
      MutexLock guard(&mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  size_t capacity() const {
    MutexLock guard(&mutex_);
    return slots_.size();
  }
  size_t size() const {
    MutexLock guard(&mutex_);
    return size_;
  }

 private:
  const std::chrono::steady_clock::duration stall_;
  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::vector<NatsOutgoing> slots_ KVXH_GUARDED_BY(mutex_);  // the ring
  size_t head_ KVXH_GUARDED_BY(mutex_) = 0;
  size_t size_ KVXH_GUARDED_BY(mutex_) = 0;
  bool closed_ KVXH_GUARDED_BY(mutex_) = false;
  bool taker_waiting_ KVXH_GUARDED_BY(mutex_) = false;  // Take sleeps
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_SEND_QUEUE_H_
