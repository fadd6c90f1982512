// The families of one scrape, built from a program's books: a counter, a
// gauge or a histogram per call, samples of one name gathered into one
// family. Used on the HTTP server's thread only (it allocates).
#ifndef KVX_REFHOST_OPS_METRIC_SET_H_
#define KVX_REFHOST_OPS_METRIC_SET_H_

#include <prometheus/metric_family.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "objects/counter.h"

namespace kvxops {

using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricSet {
 public:
  void Counter(const std::string& name, const char* help, double value,
               const Labels& labels = {});
  void Gauge(const std::string& name, const char* help, double value,
             const Labels& labels = {});
  // `counts` holds one count per bound plus one above the last (+Inf),
  // each of its bucket alone; `bounds` are the upper bounds, in the unit of
  // `sum`.
  void Histogram(const std::string& name, const char* help,
                 const Labels& labels, const double* bounds,
                 const kvxhost::Counter* counts, size_t bound_count,
                 double sum);

  std::vector<prometheus::MetricFamily> Take() { return std::move(families_); }

 private:
  prometheus::ClientMetric& Add(const std::string& name, const char* help,
                                prometheus::MetricType type,
                                const Labels& labels);
  std::vector<prometheus::MetricFamily> families_;
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_METRIC_SET_H_
