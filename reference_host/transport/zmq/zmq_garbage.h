// Garbage mode, a test feature of the service: a share of answers
// (garbage_percent, spread evenly) is spoiled into a malformed frame, one
// kind after another (cut short, wrong magic, unknown version, trailing
// bytes, larger than the frame limit, two parts), to show that the host
// counts and survives them. The caller of the spoiled answer times out.
// Kept out of the answer path: the service makes one only when the share is
// above 0. Thread-safe (the socket thread and the stage's workers spoil).
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_GARBAGE_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_GARBAGE_H_

#include <cstdint>
#include <string>

#include "objects/thread_annotations.h"
#include "stage/even_share.h"
#include "transport/zmq/zmq_socket_loop.h"

namespace kvxhost {

// Kinds of malformed answers, in the order garbage mode sends them. The
// names match the reasons under which the host counts them.
enum class GarbageKind : uint8_t {
  kTruncated = 0,
  kBadMagic,
  kUnknownVersion,
  kTrailingBytes,
  kFrameTooLarge,
  kMultipart,
  kCount
};
const char* GarbageKindName(GarbageKind kind);

class ZmqGarbage {
 public:
  explicit ZmqGarbage(double percent) : share_(percent) {}

  // When this answer is picked, spoils its encoded `bytes` (a two-part
  // kind adds a copy of them to `out` as a part of its own) and returns the
  // kind; else leaves them alone and returns kCount.
  GarbageKind Spoil(std::string* bytes, Outgoing* out);

 private:
  Mutex mutex_;
  EvenShare share_ KVXH_GUARDED_BY(mutex_);
  int next_ KVXH_GUARDED_BY(mutex_) = 0;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ZMQ_GARBAGE_H_
