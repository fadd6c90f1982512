// Text from the wire made printable: one line of printable ASCII, cut
// at its limit, whatever bytes came.
#include <gtest/gtest.h>

#include <string>

#include "objects/printable.h"

namespace {

using kvxhost::Printable;

TEST(PrintableTest, WireTextBecomesOneLineOfPrintableAscii) {
  struct Row {
    std::string in;
    size_t max;
    std::string out;
  };
  const Row rows[] = {
      {"trade#7", 80, "trade#7"},
      {"x\nresult: OK", 80, "x\\nresult: OK"},
      {"\x1b[2J\x07\r\t", 80, "\\x1b[2J\\x07\\r\\t"},
      {"quote\" back\\slash", 80, "quote\\\" back\\\\slash"},
      {std::string("z\0z", 3), 80, "z\\x00z"},
      {"\xff\x80", 80, "\\xff\\x80"},
      {"abcdefgh", 3, "abc...(+5 bytes)"},
      {"", 80, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(Printable(r.in, r.max), r.out) << r.out;
  // Every byte value, and the result is printable ASCII only.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string shown = Printable(all, all.size());
  for (char c : shown) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  }
}

// A line of the programs' own text: control bytes escaped, quotes,
// backslashes and every other byte left as they are, nothing cut.
TEST(PrintableTest, ControlBytesOfALineAreEscaped) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"service: \"a b\" is not a token", "service: \"a b\" is not a token"},
      {"x\x1b[31mred\x07", "x\\x1b[31mred\\x07"},
      {"one\ntwo\r\t", "one\\ntwo\\r\\t"},
      {std::string("nul\0\x7f", 5), "nul\\x00\\x7f"},
      {"caf\xc3\xa9 \\", "caf\xc3\xa9 \\"},
      {std::string(300, 'y'), std::string(300, 'y')},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kvxhost::ControlsEscaped(r.in), r.out);
  }
}

}  // namespace
