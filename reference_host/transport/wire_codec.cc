/*
 * Turns host messages into version 1 frames and frames back into messages. Encoding passes over
 * the message twice: EncodedSize checks and measures, then EncodeInto writes with no checks of its
 * own; EncodeMessage joins the two for a string. Decoding runs ParseFrame, which fills a WireFrame
 * with views into the caller's bytes, then BuildMessage, which copies them into a new message;
 * WireDecoder::Decode chains the two and counts the outcome. EncodedSize, EncodeInto and
 * ParseFrame walk the same fields in the same order, so a layout change touches all three.
 */
#include "transport/wire_codec.h"

#include <cstring>

namespace kvxhost {

namespace {

// Reads fixed-width fields from a bounded buffer. Every read checks the bytes
// left first, so no read goes past `end`.
class Reader {
 public:
  // A read that finds too few bytes answers false and leaves both the position and the caller's
  // value as they were.
  Reader(const uint8_t* p, size_t size) : p_(p), end_(p + size) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = *p_++;
    return true;
  }
  bool U16(uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return true;
  }
  bool I32(int32_t* v) {
    if (left() < 4) return false;
    // Each byte is widened to unsigned before its shift: shifted as an int, a top byte of 0x80 or
    // more would reach the sign bit. The bytes FE FF FF FF give 0xFFFFFFFE, which is -2 as an
    // int32_t.
    const uint32_t u = static_cast<uint32_t>(p_[0]) |
                       (static_cast<uint32_t>(p_[1]) << 8) |
                       (static_cast<uint32_t>(p_[2]) << 16) |
                       (static_cast<uint32_t>(p_[3]) << 24);
    *v = static_cast<int32_t>(u);
    p_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string_view* v) {
    if (left() < n) return false;
    *v = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* const end_;
};

}  // namespace

const char* WireStatusName(WireStatus status) {
  switch (status) {
    case WireStatus::kOk: return "ok";
    case WireStatus::kTruncated: return "truncated";
    case WireStatus::kFrameTooLarge: return "frame_too_large";
    case WireStatus::kBadMagic: return "bad_magic";
    case WireStatus::kUnknownVersion: return "unknown_version";
    case WireStatus::kBadFlags: return "bad_flags";
    case WireStatus::kTooManyItems: return "too_many_items";
    case WireStatus::kDuplicateTag: return "duplicate_tag";
    case WireStatus::kTextTooLong: return "text_too_long";
    case WireStatus::kZeroInText: return "zero_in_text";
    case WireStatus::kTrailingBytes: return "trailing_bytes";
    case WireStatus::kNoMessage: return "no_message";
    case WireStatus::kCount: break;
  }
  return "unknown";
}

namespace {

// Writes fixed-width fields forward from `p`; the caller sized the buffer.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  void U8(uint8_t v) { *p_++ = static_cast<char>(v); }
  void U16(uint16_t v) {
    p_[0] = static_cast<char>(v & 0xFF);
    p_[1] = static_cast<char>((v >> 8) & 0xFF);
    p_ += 2;
  }
  void I32(int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    p_[0] = static_cast<char>(u & 0xFF);
    p_[1] = static_cast<char>((u >> 8) & 0xFF);
    p_[2] = static_cast<char>((u >> 16) & 0xFF);
    p_[3] = static_cast<char>((u >> 24) & 0xFF);
    p_ += 4;
  }
  void Bytes(const std::string& text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }

 private:
  char* p_;
};

}  // namespace

namespace {
// Set bits of each byte (a table: the portable build has no popcount
// instruction, and the library call costs more than the lookup).
constexpr struct BitCounts {
  uint8_t n[256];
  constexpr BitCounts() : n() {
    // Each entry builds on a smaller one already filled in: halving drops the lowest bit and i & 1
    // adds it back. n[3] is n[1] + 1 = 2, and n[6] is n[3] + 0 = 2.
    for (int i = 1; i < 256; ++i) n[i] = static_cast<uint8_t>(n[i / 2] + (i & 1));
  }
  constexpr uint8_t operator[](uint8_t byte) const { return n[byte]; }
} kBitCount;
}  // namespace

// A prepared message with one item of two integers and the text "abc" takes 4 + 8 + 1 = 13 bytes
// of header, 4 + 1 + 1 + 4 * 2 = 14 for the item and 2 + 3 = 5 for the text, 32 in all. *size is
// written only on kOk.
WireStatus EncodedSize(const HostMessage& message, size_t* size) {
  size_t n = 4 + (message.prepared() ? 8 : 0) + 1;
  for (int i = 0; i < message.item_count(); ++i) {
    const HostItem& item = message.item_at(i);
    n += 4 + 1 + 1 + 4 * static_cast<size_t>(kBitCount[item.int_mask()]);
    const HostItem::Value* values = item.Values();
    // texts & (texts - 1) clears the lowest set bit, so each pass takes the next index: mask 0x05
    // gives index 0, the 4 that is left gives index 2, and 0 ends the loop.
    for (unsigned texts = item.text_mask(); texts != 0; texts &= texts - 1) {
      const int k = __builtin_ctz(texts);
      const size_t length = values[k].text.size();
      if (length > kWireMaxTextLength) return WireStatus::kTextTooLong;
      if ((item.zero_mask() >> k) & 1u) return WireStatus::kZeroInText;
      n += 2 + length;
    }
    // Tested after each item, so an oversized message is refused without measuring the rest. A
    // frame of exactly kWireMaxFrameSize bytes passes, as it does in ParseFrame.
    if (n > kWireMaxFrameSize) return WireStatus::kFrameTooLarge;
  }
  *size = n;
  return WireStatus::kOk;
}

void EncodeInto(const HostMessage& message, char* out) {
  Writer w(out);
  w.U8(kWireMagic0);
  w.U8(kWireMagic1);
  w.U8(kWireVersion);
  w.U8(message.prepared() ? kWireFlagPrepared : 0);
  if (message.prepared()) {
    w.I32(message.prepare_a());
    w.I32(message.prepare_b());
  }
  w.U8(static_cast<uint8_t>(message.item_count()));
  for (int i = 0; i < message.item_count(); ++i) {
    const HostItem& item = message.item_at(i);
    const HostItem::Value* values = item.Values();
    w.I32(message.tag_at(i));
    w.U8(item.int_mask());
    w.U8(item.text_mask());
    // Ascending index order: the lowest set bit first.
    for (unsigned ints = item.int_mask(); ints != 0; ints &= ints - 1) {
      w.I32(values[__builtin_ctz(ints)].integer);
    }
    for (unsigned texts = item.text_mask(); texts != 0; texts &= texts - 1) {
      const std::string& text = values[__builtin_ctz(texts)].text;
      // The cast loses nothing, since EncodedSize has refused texts above 16384 bytes.
      w.U16(static_cast<uint16_t>(text.size()));
      w.Bytes(text);
    }
  }
}

WireStatus EncodeMessage(const HostMessage& message, std::string* out) {
  size_t size = 0;
  const WireStatus status = EncodedSize(message, &size);
  if (status != WireStatus::kOk) return status;
  // The frame goes after what out already holds. It has at least 5 bytes, so the index start names
  // a byte of the grown string.
  const size_t start = out->size();
  out->resize(start + size);
  EncodeInto(message, &(*out)[start]);
  return WireStatus::kOk;
}

WireStatus ParseFrame(const void* data, size_t size, WireFrame* frame) {
  if (size > kWireMaxFrameSize) return WireStatus::kFrameTooLarge;
  Reader in(static_cast<const uint8_t*>(data), size);

  uint8_t magic0 = 0, magic1 = 0, version = 0, flags = 0;
  if (!in.U8(&magic0) || !in.U8(&magic1)) return WireStatus::kTruncated;
  if (magic0 != kWireMagic0 || magic1 != kWireMagic1) {
    return WireStatus::kBadMagic;
  }
  if (!in.U8(&version)) return WireStatus::kTruncated;
  if (version != kWireVersion) return WireStatus::kUnknownVersion;
  if (!in.U8(&flags)) return WireStatus::kTruncated;
  // The complement keeps the bits version 1 leaves undefined: flags 0x03 leaves 0x02 and is
  // refused. Ignoring such a bit would break the rule that an accepted frame re-encodes to the
  // same bytes.
  if ((flags & ~kWireFlagPrepared) != 0) return WireStatus::kBadFlags;

  frame->prepared = (flags & kWireFlagPrepared) != 0;
  frame->prepare_a = frame->prepare_b = 0;
  if (frame->prepared) {
    if (!in.I32(&frame->prepare_a) || !in.I32(&frame->prepare_b)) {
      return WireStatus::kTruncated;
    }
  }

  uint8_t count = 0;
  if (!in.U8(&count)) return WireStatus::kTruncated;
  // Checked before the loop, because count comes from the frame and indexes the fixed items array.
  if (count > HostMessage::kMaxItems) return WireStatus::kTooManyItems;
  frame->item_count = 0;

  for (int i = 0; i < count; ++i) {
    WireFrame::Item& item = frame->items[i];
    if (!in.I32(&item.tag) || !in.U8(&item.int_mask) ||
        !in.U8(&item.text_mask)) {
      return WireStatus::kTruncated;
    }
    for (int j = 0; j < i; ++j) {
      if (frame->items[j].tag == item.tag) return WireStatus::kDuplicateTag;
    }
    // Values in ascending index order: the lowest set bit first.
    for (unsigned ints = item.int_mask; ints != 0; ints &= ints - 1) {
      if (!in.I32(&item.ints[__builtin_ctz(ints)])) {
        return WireStatus::kTruncated;
      }
    }
    for (unsigned texts = item.text_mask; texts != 0; texts &= texts - 1) {
      const int k = __builtin_ctz(texts);
      uint16_t length = 0;
      if (!in.U16(&length)) return WireStatus::kTruncated;
      if (length > kWireMaxTextLength) return WireStatus::kTextTooLong;
      std::string_view text;
      if (!in.Bytes(length, &text)) return WireStatus::kTruncated;
      if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return WireStatus::kZeroInText;
      }
      item.text_data[k] = text.data();
      item.text_size[k] = length;
    }
    // Raised only once the item's values are all read, so item_count never includes a half-read
    // item.
    frame->item_count = i + 1;
  }
  if (in.left() != 0) return WireStatus::kTrailingBytes;
  return WireStatus::kOk;
}

// Does not check the frame again, so it takes only one for which ParseFrame answered kOk. The
// bytes that frame was parsed from must still be there, since the texts are copied here.
WireStatus BuildMessage(const WireFrame& frame, HostMsgFactory* factory,
                        HostMessage** out) {
  *out = nullptr;
  HostMessage* message = factory != nullptr ? factory->NewMessage() : nullptr;
  if (message == nullptr) return WireStatus::kNoMessage;
  if (frame.prepared) message->Prepare(frame.prepare_a, frame.prepare_b);
  for (int i = 0; i < frame.item_count; ++i) {
    const WireFrame::Item& wire = frame.items[i];
    // Tags are distinct and at most kMaxItems (checked by ParseFrame), so
    // each item takes a new slot and the items keep their order.
    HostItem* item = message->AppendItem(wire.tag);
    for (unsigned ints = wire.int_mask; ints != 0; ints &= ints - 1) {
      const int k = __builtin_ctz(ints);
      item->SetInt(wire.ints[k], k);
    }
    // One copy, straight from the frame (its texts hold no zero byte).
    for (unsigned texts = wire.text_mask; texts != 0; texts &= texts - 1) {
      const int k = __builtin_ctz(texts);
      item->SetText(wire.text(k), k);
    }
  }
  *out = message;
  return WireStatus::kOk;
}

int64_t WireCounters::rejected() const {
  int64_t total = 0;
  // The counts are read one after another, so frames counted meanwhile on other threads may or may
  // not be in the sum.
  for (size_t s = 0; s < static_cast<size_t>(WireStatus::kCount); ++s) {
    const auto status = static_cast<WireStatus>(s);
    if (IsRefusal(status)) total += count(status);
  }
  return total;
}

WireStatus WireDecoder::Decode(const void* data, size_t size,
                               HostMsgFactory* factory, HostMessage** out) {
  *out = nullptr;
  WireFrame frame;
  WireStatus status = ParseFrame(data, size, &frame);
  // A refused frame never reaches the factory. A kNoMessage from BuildMessage replaces the kOk, so
  // each call counts exactly one status, the one it returns.
  if (status == WireStatus::kOk) status = BuildMessage(frame, factory, out);
  counters_.Count(status);
  return status;
}

}  // namespace kvxhost
