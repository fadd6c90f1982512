/*
 * Escapes text byte by byte in two strengths: ControlsEscaped leaves backslashes, quotes and bytes
 * from 0x80 up alone, while Printable escapes those too and bounds how much input it shows.
 */
#include "objects/printable.h"

namespace kvxhost {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string ControlsEscaped(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char ch : line) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for
    // one below 0x20.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Printable(std::string_view text, size_t max) {
  const size_t shown = text.size() < max ? text.size() : max;
  std::string out;
  out.reserve(shown + 16);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Each continue moves on to the next byte of the for loop, past the plain and hex branches
    // below.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  // The count is of input bytes, not of escaped output: 100 bytes with a max of 80 end in "...(+20
  // bytes)".
  if (shown < text.size()) {
    out += "...(+" + std::to_string(text.size() - shown) + " bytes)";
  }
  return out;
}

}  // namespace kvxhost
