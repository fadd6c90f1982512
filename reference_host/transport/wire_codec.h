// Wire encoding of a host message, shared by every process that carries
// messages between them: one encoder, one decoder.
//
// Frame layout, version 1. All integers are little-endian; i32 is a signed
// 32-bit two's-complement integer, u8/u16 unsigned.
//
//   offset  size  field
//   0       2     magic: 'K' 'W'
//   2       1     version: 1
//   3       1     flags: bit 0 set = the message was prepared; other bits 0
//   4       8     (only when flag bit 0) prepare arguments a, b: i32, i32
//   .       1     item count, 0..HostMessage::kMaxItems
//   then per item, in the message's own item order:
//           4     tag: i32; no two items of a frame have the same tag
//           1     integer mask: bit i set = an integer at index i
//           1     text mask: bit i set = a text at index i
//           4*n   the integers, i32 each, in ascending index order
//           then per text, in ascending index order:
//           2     length: u16, 0..kMaxTextLength
//           len   bytes of the text, none of them zero
//
// An item may carry no value at all: an item the message holds because
// someone looked it up is kept, so the decoded message answers FindItem
// exactly as the encoded one did.
//
// The encoding is canonical: a frame the decoder accepts re-encodes to the
// same bytes. The layout above is what version 1 means on the wire and must
// not change; a different layout gets a new version number, and a decoder
// accepts only the versions it knows.
//
// A decoder never builds a message from a frame it has not checked whole:
// the frame is parsed into a WireFrame first (texts are views into the
// caller's bytes, so parsing allocates nothing), and only a frame that
// passed every check becomes a message from the factory.
#ifndef KVX_REFHOST_TRANSPORT_WIRE_CODEC_H_
#define KVX_REFHOST_TRANSPORT_WIRE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "objects/counter.h"
#include "objects/message.h"

namespace kvxhost {

constexpr uint8_t kWireMagic0 = 'K';
constexpr uint8_t kWireMagic1 = 'W';
constexpr uint8_t kWireVersion = 1;
constexpr uint8_t kWireFlagPrepared = 0x01;

// Largest frame either side sends or accepts, in bytes. A message whose
// encoding would be larger is refused by the encoder.
constexpr size_t kWireMaxFrameSize = 64 * 1024;
// Longest text value, in bytes (no terminating zero on the wire).
constexpr size_t kWireMaxTextLength = 16 * 1024;

static_assert(HostItem::kMaxIndex <= 8, "value masks are one byte");
static_assert(HostMessage::kMaxItems <= 255, "item count is one byte");
static_assert(kWireMaxTextLength <= 0xFFFF, "text length is a u16");

// Outcome of encoding or decoding one frame. The numbers appear in
// accounting output: new codes go before kCount, none is renumbered.
enum class WireStatus : uint8_t {
  kOk = 0,
  kTruncated,       // the frame ends before a field it announces
  kFrameTooLarge,   // larger than kWireMaxFrameSize
  kBadMagic,        // does not start with the magic bytes
  kUnknownVersion,  // a version this decoder does not know
  kBadFlags,        // a flag bit this version does not define
  kTooManyItems,    // item count above HostMessage::kMaxItems
  kDuplicateTag,    // two items with the same tag
  kTextTooLong,     // a text length above kWireMaxTextLength
  kZeroInText,      // a zero byte inside a text
  kTrailingBytes,   // bytes left after the last item
  kNoMessage,       // the frame was good but the factory gave no message
  kCount
};

// A short stable name for a status ("truncated", "bad_magic", ...).
const char* WireStatusName(WireStatus status);

// True for a status that refuses a frame for its content: every status but
// kOk and kNoMessage (a good frame the factory had no message for).
constexpr bool IsRefusal(WireStatus status) {
  return status != WireStatus::kOk && status != WireStatus::kNoMessage;
}

// A parsed frame. Texts point into the bytes it was parsed from and are valid
// only while those bytes are. Of a frame ParseFrame accepted, the first
// item_count items hold what was read, and of an item only the values its
// masks name: nothing else is written, so a frame costs nothing to make.
struct WireFrame {
  struct Item {
    int32_t tag;
    uint8_t int_mask;
    uint8_t text_mask;
    int32_t ints[HostItem::kMaxIndex];
    const char* text_data[HostItem::kMaxIndex];
    uint16_t text_size[HostItem::kMaxIndex];
    std::string_view text(int index) const {
      return std::string_view(text_data[index], text_size[index]);
    }
  };
  bool prepared = false;
  int32_t prepare_a = 0;
  int32_t prepare_b = 0;
  int item_count = 0;
  Item items[HostMessage::kMaxItems];
};

// The size of `message`'s frame in *size; or kTextTooLong, kZeroInText or
// kFrameTooLarge for a message that has no valid frame.
WireStatus EncodedSize(const HostMessage& message, size_t* size);
// Writes `message`'s frame into `out`, which has room for exactly the size
// EncodedSize gave. Requires: EncodedSize answered kOk for the message as
// it is now. With the two, a frame is encoded straight into the buffer that
// carries it.
void EncodeInto(const HostMessage& message, char* out);

// Appends the encoding of `message` to `out`.
// Answers kOk, or kTextTooLong, kZeroInText or kFrameTooLarge for a message
// that has no valid frame; then `out` is left as it was.
WireStatus EncodeMessage(const HostMessage& message, std::string* out);

// Checks `size` bytes at `data` and fills `frame`. Pure: no allocation, no
// counting. On any answer but kOk `frame` holds nothing of use.
WireStatus ParseFrame(const void* data, size_t size, WireFrame* frame);

// Builds a new message from a parsed frame.
// Ownership: on success the caller owns *out; on kNoMessage *out is null.
WireStatus BuildMessage(const WireFrame& frame, HostMsgFactory* factory,
                        HostMessage** out);

// Per-status counts of frames a process received. Thread-safe; a copy is a
// snapshot.
class WireCounters {
 public:
  void Count(WireStatus status) { ++counts_[static_cast<size_t>(status)]; }
  int64_t count(WireStatus status) const {
    return counts_[static_cast<size_t>(status)];
  }
  // Frames accepted and turned into messages.
  int64_t accepted() const { return count(WireStatus::kOk); }
  // Frames refused for their content (see IsRefusal).
  int64_t rejected() const;

 private:
  Counter counts_[static_cast<size_t>(WireStatus::kCount)];
};

// The decoder both processes use: parse, check, then build, counting every
// outcome. Thread-safe; one decoder may serve several receiving threads.
class WireDecoder {
 public:
  // Decodes one frame into a new message from `factory`.
  // Ownership: on kOk the caller owns *out; on every other answer *out is
  // null and no message was created.
  WireStatus Decode(const void* data, size_t size, HostMsgFactory* factory,
                    HostMessage** out);

  // A copy of the counts.
  WireCounters counters() const { return counters_; }

 private:
  WireCounters counters_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_WIRE_CODEC_H_
