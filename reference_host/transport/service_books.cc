/*
 * Looks a row up by name in own, then unprinted; the first ungrouped match wins, even at zero.
 */
#include <cstring>

#include "transport/transport.h"

namespace kvxhost {

int64_t ServiceBooks::Own(const char* name, int64_t absent) const {
  for (const std::vector<ServiceRow>* rows : {&own, &unprinted}) {
    for (const ServiceRow& row : *rows) {
      if (row.group == nullptr && std::strcmp(row.name, name) == 0) {
        return row.value;
      }
    }
  }
  return absent;
}

}  // namespace kvxhost
