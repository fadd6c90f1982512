/*
 * Splits text at commas by walking from each comma to the next and trimming every piece.
 */
#include "transport/split_list.h"

namespace kvxhost {

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string one = list.substr(start, end - start);
    const size_t first = one.find_first_not_of(" \t");
    const size_t last = one.find_last_not_of(" \t");
    if (first != std::string::npos) {
      out.push_back(one.substr(first, last - first + 1));
    }
    // With no comma left, end is the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return out;
}

}  // namespace kvxhost
