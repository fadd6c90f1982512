/*
 * Picks a kind of damage under the mutex, then applies it outside the lock to the caller's own
 * buffers, so concurrent callers contend only for the pick and the rotation.
 */
#include "transport/zmq/zmq_garbage.h"

#include "transport/wire_codec.h"

namespace kvxhost {

const char* GarbageKindName(GarbageKind kind) {
  switch (kind) {
    case GarbageKind::kTruncated: return "truncated";
    case GarbageKind::kBadMagic: return "bad_magic";
    case GarbageKind::kUnknownVersion: return "unknown_version";
    case GarbageKind::kTrailingBytes: return "trailing_bytes";
    case GarbageKind::kFrameTooLarge: return "frame_too_large";
    case GarbageKind::kMultipart: return "multipart";
    case GarbageKind::kCount: break;
  }
  return "unknown";
}

GarbageKind ZmqGarbage::Spoil(std::string* bytes, Outgoing* out) {
  GarbageKind kind = GarbageKind::kCount;
  {
    MutexLock guard(&mutex_);
    // An answer not picked leaves next_ alone, so the kinds rotate over spoiled answers only.
    if (!share_.Pick()) return kind;
    kind = static_cast<GarbageKind>(next_);
    // Wraps before kCount: after kMultipart (5), (5 + 1) % 6 gives 0, kTruncated again.
    next_ = (next_ + 1) % static_cast<int>(GarbageKind::kCount);
  }
  switch (kind) {
    case GarbageKind::kTruncated:
      bytes->resize(bytes->size() / 2);
      break;
    case GarbageKind::kBadMagic:
      (*bytes)[0] = 'X';
      break;
    case GarbageKind::kUnknownVersion:
      (*bytes)[2] = static_cast<char>(kWireVersion + 1);
      break;
    case GarbageKind::kTrailingBytes:
      bytes->append(2, '\0');
      break;
    case GarbageKind::kFrameTooLarge:
      bytes->assign(kWireMaxFrameSize + 64, 'K');
      break;
    case GarbageKind::kMultipart:
      // The copy takes the first free part, the old count; `bytes` itself stays intact.
      out->parts[out->count++].rebuild(bytes->data(), bytes->size());
      break;
    case GarbageKind::kCount:
      break;
  }
  return kind;
}

}  // namespace kvxhost
