// The wire encoding: round trips, and frames that must be refused whole.
#include "transport/wire_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kvxhost {
// Failure messages name the status instead of dumping its byte.
void PrintTo(WireStatus status, std::ostream* os) {
  *os << WireStatusName(status);
}
}  // namespace kvxhost

namespace {

using kvxhost::HostItem;
using kvxhost::HostMessage;
using kvxhost::HostMsgFactory;
using kvxhost::WireDecoder;
using kvxhost::WireStatus;

constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// Field-by-field comparison of everything a frame carries.
::testing::AssertionResult SameMessage(const HostMessage& a,
                                       const HostMessage& b) {
  if (a.prepared() != b.prepared() || a.prepare_a() != b.prepare_a() ||
      a.prepare_b() != b.prepare_b()) {
    return ::testing::AssertionFailure() << "prepare state differs";
  }
  if (a.item_count() != b.item_count()) {
    return ::testing::AssertionFailure()
           << "item count " << a.item_count() << " vs " << b.item_count();
  }
  for (int i = 0; i < a.item_count(); ++i) {
    if (a.tag_at(i) != b.tag_at(i)) {
      return ::testing::AssertionFailure() << "tag at " << i << " differs";
    }
    const HostItem::Value* va = a.item_at(i).Values();
    const HostItem::Value* vb = b.item_at(i).Values();
    for (int k = 0; k < HostItem::kMaxIndex; ++k) {
      if (va[k].has_int != vb[k].has_int || va[k].integer != vb[k].integer ||
          va[k].has_text != vb[k].has_text || va[k].text != vb[k].text) {
        return ::testing::AssertionFailure()
               << "tag " << a.tag_at(i) << " index " << k << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

class WireCodecTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(factory_.alive(), 0);
    EXPECT_EQ(factory_.double_releases(), 0);
  }

  // A request as the agent sends it, plus the corners of the value space:
  // an item holding no value, an int and a text at one index, the highest
  // index, an empty text, extreme integers, a negative tag.
  HostMessage* Request() {
    HostMessage* m = factory_.NewMessage();
    m->Prepare(2, 2);
    m->SetIntAt(11, 0, 12345);
    m->SetIntAt(61, 3, 1);
    m->SetTextAt(100, 2, "caller-name");
    m->SetTextAt(100, 1, "svr-key-0001");
    m->GetItem(3);  // looked up, never written
    m->SetIntAt(200, 7, kIntMin);
    m->SetTextAt(200, 7, "both at the highest index");
    m->SetTextAt(200, 0, "");
    m->SetIntAt(-5, 4, kIntMax);
    return m;
  }

  // A message whose frame is exactly `size` bytes: items of one text each.
  // Requires: `size` leaves at least 8 bytes for the last item.
  HostMessage* OfFrameSize(size_t size) {
    HostMessage* m = factory_.NewMessage();
    size_t used = 5;  // header and item count
    for (int tag = 0; used < size; ++tag) {
      const size_t room = size - used - 8;  // item head and text length
      const size_t length = std::min(room, kvxhost::kWireMaxTextLength);
      m->SetTextAt(tag, 0, std::string(length, 'x').c_str());
      used += 8 + length;
    }
    return m;
  }

  std::string Encode(const HostMessage& m) {
    std::string out;
    EXPECT_EQ(kvxhost::EncodeMessage(m, &out), WireStatus::kOk);
    return out;
  }

  WireStatus Decode(const std::string& frame, HostMessage** out) {
    return decoder_.Decode(frame.data(), frame.size(), &factory_, out);
  }

  HostMsgFactory factory_;
  WireDecoder decoder_;
};

TEST_F(WireCodecTest, RoundTripRebuildsTheMessageAndReencodesToTheSameBytes) {
  const std::vector<std::function<HostMessage*()>> makers = {
      [&] { return Request(); },
      [&] { return factory_.NewMessage(); },  // no item, not prepared
      [&] {
        HostMessage* m = factory_.NewMessage();
        m->Prepare(kIntMin, -1);
        return m;
      },
      [&] {  // every item slot and every value slot in use
        HostMessage* m = factory_.NewMessage();
        for (int tag = 0; tag < HostMessage::kMaxItems; ++tag) {
          for (int k = 0; k < HostItem::kMaxIndex; ++k) {
            m->SetIntAt(tag * 1000, k, tag * 8 + k);
            m->SetTextAt(tag * 1000, k, std::to_string(tag * k).c_str());
          }
        }
        return m;
      },
      [&] {
        HostMessage* m = factory_.NewMessage();
        m->SetTextAt(1, 0,
                     std::string(kvxhost::kWireMaxTextLength, 'y').c_str());
        return m;
      },
      [&] { return OfFrameSize(kvxhost::kWireMaxFrameSize); },
  };
  for (size_t i = 0; i < makers.size(); ++i) {
    SCOPED_TRACE(i);
    HostMessage* original = makers[i]();
    const std::string frame = Encode(*original);
    HostMessage* decoded = nullptr;
    ASSERT_EQ(Decode(frame, &decoded), WireStatus::kOk);
    ASSERT_NE(decoded, nullptr);
    EXPECT_NE(decoded, original);
    EXPECT_TRUE(SameMessage(*original, *decoded));
    EXPECT_EQ(Encode(*decoded), frame);
    original->Release();
    decoded->Release();
  }
  EXPECT_EQ(decoder_.counters().accepted(), static_cast<int64_t>(makers.size()));
}

// The version 1 layout is fixed: peers built at other times must agree on
// it, which a round trip through one build cannot show.
TEST_F(WireCodecTest, VersionOneLayoutIsPinned) {
  HostMessage* m = factory_.NewMessage();
  m->Prepare(2, -2);
  m->SetIntAt(61, 3, 0x01020304);
  m->SetTextAt(100, 2, "ab");
  m->SetTextAt(100, 0, "");
  m->SetIntAt(100, 1, -1);
  const std::string frame = Bytes({
      'K', 'W', 1, 1,                                   // header, prepared
      2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,               // prepare 2, -2
      2,                                                // two items
      61, 0, 0, 0, 0x08, 0x00, 4, 3, 2, 1,              // tag 61, int at 3
      100, 0, 0, 0, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF,  // tag 100, int at 1
      0, 0,                                             // text at 0: ""
      2, 0, 'a', 'b'});                                 // text at 2: "ab"
  EXPECT_EQ(Encode(*m), frame);
  HostMessage* decoded = nullptr;
  ASSERT_EQ(Decode(frame, &decoded), WireStatus::kOk);
  EXPECT_TRUE(SameMessage(*m, *decoded));
  m->Release();
  decoded->Release();
}

TEST_F(WireCodecTest, EveryProperPrefixIsTruncatedAndBuildsNothing) {
  HostMessage* m = Request();
  const std::string frame = Encode(*m);
  m->Release();
  const int64_t created = factory_.created();
  for (size_t length = 0; length < frame.size(); ++length) {
    HostMessage* out = nullptr;
    ASSERT_EQ(Decode(frame.substr(0, length), &out), WireStatus::kTruncated)
        << "prefix of " << length;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(factory_.created(), created);
  EXPECT_EQ(decoder_.counters().count(WireStatus::kTruncated),
            static_cast<int64_t>(frame.size()));
  EXPECT_EQ(decoder_.counters().rejected(),
            static_cast<int64_t>(frame.size()));
}

TEST_F(WireCodecTest, EncoderRefusesMessagesBeyondTheLimitsAndLeavesOutAlone) {
  HostMessage* big_frame = OfFrameSize(kvxhost::kWireMaxFrameSize + 1);
  HostMessage* long_text = factory_.NewMessage();
  long_text->SetTextAt(
      1, 0, std::string(kvxhost::kWireMaxTextLength + 1, 'z').c_str());
  const struct {
    HostMessage* message;
    WireStatus expected;
  } rows[] = {{big_frame, WireStatus::kFrameTooLarge},
              {long_text, WireStatus::kTextTooLong}};
  for (const auto& row : rows) {
    std::string out = "kept";
    EXPECT_EQ(kvxhost::EncodeMessage(*row.message, &out), row.expected);
    EXPECT_EQ(out, "kept");
    row.message->Release();
  }
}

// A text holding a zero byte has no frame; the value is encodable again
// once it is replaced by a text without one, and a recycled message that
// held one starts clean. Other values of the item do not hide or clear it.
TEST_F(WireCodecTest, AZeroByteInATextIsRefusedUntilTheTextIsReplaced) {
  using namespace std::string_literals;
  const std::string zero = "a\0b"s;
  const auto Item7 = [](HostMessage* m) {
    return static_cast<HostItem*>(m->GetItem(7));
  };
  const struct {
    const char* name;
    std::function<void(HostMessage*)> fill;
    WireStatus expected;
  } rows[] = {
      {"zero byte", [&](HostMessage* m) { Item7(m)->SetText(zero, 2); },
       WireStatus::kZeroInText},
      {"zero byte beside clean values",
       [&](HostMessage* m) {
         HostItem* item = Item7(m);
         item->SetText("clean", 0);
         item->SetText(zero, 5);
         item->SetText("clean", 6);
         item->SetInt(1, 5);
       },
       WireStatus::kZeroInText},
      {"replaced by SetString",
       [&](HostMessage* m) {
         Item7(m)->SetText(zero, 2);
         Item7(m)->SetString("ok", 2);
       },
       WireStatus::kOk},
      {"replaced by SetText",
       [&](HostMessage* m) {
         Item7(m)->SetText(zero, 2);
         Item7(m)->SetText("ok", 2);
       },
       WireStatus::kOk},
  };
  for (const auto& row : rows) {
    HostMessage* m = factory_.NewMessage();
    row.fill(m);
    std::string out = "kept";
    EXPECT_EQ(kvxhost::EncodeMessage(*m, &out), row.expected) << row.name;
    if (row.expected != WireStatus::kOk) {
      EXPECT_EQ(out, "kept") << row.name;
    }
    m->Release();
  }

  HostMsgFactory recycling(/*recycle=*/true);
  HostMessage* first = recycling.NewMessage();
  Item7(first)->SetText(zero, 2);
  first->Release();
  HostMessage* again = recycling.NewMessage();
  ASSERT_EQ(again, first);
  Item7(again)->SetText("", 3);
  std::string out;
  EXPECT_EQ(kvxhost::EncodeMessage(*again, &out), WireStatus::kOk);
  again->Release();
}

TEST_F(WireCodecTest, MalformedFramesAreRefusedCountedAndBuildNothing) {
  HostMessage* m = Request();
  const std::string good = Encode(*m);
  m->Release();
  HostMessage* largest = OfFrameSize(kvxhost::kWireMaxFrameSize);
  const std::string grown = Encode(*largest) + std::string(1, 'x');
  largest->Release();

  // Header 'K' 'W' 1 0, then the item count.
  const struct {
    const char* name;
    std::string frame;
    WireStatus expected;
  } rows[] = {
      {"empty", "", WireStatus::kTruncated},
      {"bad magic", Bytes({'K', 'X', 1, 0, 0}), WireStatus::kBadMagic},
      {"text instead of a frame", "hello", WireStatus::kBadMagic},
      {"version 0", Bytes({'K', 'W', 0, 0, 0}), WireStatus::kUnknownVersion},
      {"version 2", Bytes({'K', 'W', 2, 0, 0}), WireStatus::kUnknownVersion},
      {"version 255", Bytes({'K', 'W', 255, 0, 0}),
       WireStatus::kUnknownVersion},
      {"undefined flag", Bytes({'K', 'W', 1, 2, 0}), WireStatus::kBadFlags},
      {"high flag", Bytes({'K', 'W', 1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       WireStatus::kBadFlags},
      {"prepared without arguments", Bytes({'K', 'W', 1, 1, 0}),
       WireStatus::kTruncated},
      {"13 items", Bytes({'K', 'W', 1, 0, 13}), WireStatus::kTooManyItems},
      {"255 items", Bytes({'K', 'W', 1, 0, 255}), WireStatus::kTooManyItems},
      {"duplicate tag",
       Bytes({'K', 'W', 1, 0, 2, 5, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}),
       WireStatus::kDuplicateTag},
      {"announced integer missing",
       Bytes({'K', 'W', 1, 0, 1, 5, 0, 0, 0, 0x80, 0, 1, 2, 3}),
       WireStatus::kTruncated},
      {"text length over the limit",
       Bytes({'K', 'W', 1, 0, 1, 5, 0, 0, 0, 0, 1, 0x01, 0x40}),
       WireStatus::kTextTooLong},
      {"text shorter than its length",
       Bytes({'K', 'W', 1, 0, 1, 5, 0, 0, 0, 0, 1, 4, 0, 'a', 'b'}),
       WireStatus::kTruncated},
      {"zero byte in a text",
       Bytes({'K', 'W', 1, 0, 1, 5, 0, 0, 0, 0, 1, 3, 0, 'a', 0, 'b'}),
       WireStatus::kZeroInText},
      {"trailing byte", good + std::string(1, '\0'),
       WireStatus::kTrailingBytes},
      {"two frames in one", good + good, WireStatus::kTrailingBytes},
      {"largest frame plus one byte", grown, WireStatus::kFrameTooLarge},
  };
  const int64_t created = factory_.created();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t before = decoder_.counters().count(row.expected);
    HostMessage* out = reinterpret_cast<HostMessage*>(&out);  // not null
    EXPECT_EQ(Decode(row.frame, &out), row.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(decoder_.counters().count(row.expected), before + 1);
  }
  EXPECT_EQ(factory_.created(), created);
  EXPECT_EQ(decoder_.counters().rejected(),
            static_cast<int64_t>(std::size(rows)));
  EXPECT_EQ(decoder_.counters().accepted(), 0);
}

TEST_F(WireCodecTest, FactoryWithoutAMessageIsCountedApartFromBadFrames) {
  HostMessage* m = Request();
  const std::string frame = Encode(*m);
  m->Release();
  factory_.fail_next_create(1);
  HostMessage* out = nullptr;
  EXPECT_EQ(Decode(frame, &out), WireStatus::kNoMessage);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(decoder_.counters().count(WireStatus::kNoMessage), 1);
  EXPECT_EQ(decoder_.counters().rejected(), 0);
  ASSERT_EQ(Decode(frame, &out), WireStatus::kOk);
  out->Release();
}

// Random bytes and random damage to good frames: each frame is either refused
// without building a message, or accepted and then re-encodes to exactly the
// bytes it came from.
TEST_F(WireCodecTest, RandomFramesAreRefusedOrReencodeExactly) {
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  HostMessage* m = Request();
  const std::string good = Encode(*m);
  m->Release();

  constexpr int kFrames = 20000;
  int64_t accepted = 0;
  for (int n = 0; n < kFrames; ++n) {
    std::string frame;
    switch (n % 3) {
      case 0:  // random body behind a good header
        frame = Bytes({'K', 'W', 1, static_cast<int>(rng() % 2)});
        for (size_t i = rng() % 48; i > 0; --i) frame.push_back(byte());
        break;
      case 1:  // a few bytes of a good frame changed
        frame = good;
        for (int i = 1 + rng() % 3; i > 0; --i) frame[rng() % frame.size()] = byte();
        break;
      default:  // a good frame cut, or with bytes inserted
        frame = good;
        if (rng() % 2) {
          frame.resize(rng() % frame.size());
        } else {
          frame.insert(rng() % frame.size(), 1 + rng() % 4, byte());
        }
        break;
    }
    const int64_t created = factory_.created();
    HostMessage* out = nullptr;
    const WireStatus status = Decode(frame, &out);
    if (status == WireStatus::kOk) {
      ++accepted;
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(Encode(*out), frame) << "frame " << n;
      out->Release();
    } else {
      ASSERT_EQ(out, nullptr);
      ASSERT_EQ(factory_.created(), created) << "frame " << n;
    }
  }
  // Both outcomes must occur, or the generator tests one side only.
  EXPECT_GT(accepted, kFrames / 50);
  EXPECT_GT(decoder_.counters().rejected(), kFrames / 2);
  EXPECT_EQ(decoder_.counters().accepted(), accepted);
  EXPECT_EQ(decoder_.counters().accepted() + decoder_.counters().rejected(),
            kFrames);
}

}  // namespace
