#include "programs/host_report.h"

namespace kvxtool {

Shares SharesOf(const HostReport& r) {
  const WorkloadResult& w = r.workload;
  return {w.sync.calls + w.async.calls, w.sync.answered + w.async.answered,
          w.oneway.calls,
          w.oneway.calls - w.oneway.send_failed - r.oneway_undelivered};
}

const char* OnewayLeft(const HostReport& r) {
  return r.transport ? r.books.oneway_left.c_str() : "delivered";
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kvxtool
