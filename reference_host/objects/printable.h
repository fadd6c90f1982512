// Text from the wire made safe to print: what a peer sends must never reach
// a terminal or a log as control sequences, fake lines or unbounded bulk.
#ifndef KVX_REFHOST_OBJECTS_PRINTABLE_H_
#define KVX_REFHOST_OBJECTS_PRINTABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kvxhost {

// Longest piece of wire text a line shows by default.
constexpr size_t kPrintableMax = 80;

// Returns `text` with every byte outside printable ASCII (0x20..0x7e) and
// every '\' and '"' written as an escape (\n, \t, \\, \", \xHH), cut after
// `max` bytes of the original; a cut text ends in "...(+N bytes)". The
// result holds only printable ASCII and no line break.
std::string Printable(std::string_view text, size_t max = kPrintableMax);

// Returns a whole line of the programs' own text with every control byte
// (0x00..0x1f and 0x7f) written as an escape (\n, \r, \t, \xHH), and
// nothing else changed: whatever an option or a file put in it can then
// neither drive a terminal nor start a line of its own. Not cut.
std::string ControlsEscaped(std::string_view line);

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_PRINTABLE_H_
