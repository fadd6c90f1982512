// A comma-separated list of a transport's setting (endpoints, server URLs)
// as its entries.
#ifndef KVX_REFHOST_TRANSPORT_SPLIT_LIST_H_
#define KVX_REFHOST_TRANSPORT_SPLIT_LIST_H_

#include <string>
#include <vector>

namespace kvxhost {

// The entries of `list`, blanks (spaces, tabs) trimmed, empty ones left
// out, in their order.
std::vector<std::string> SplitList(const std::string& list);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_SPLIT_LIST_H_
