/*
 * Builds the families of one scrape in memory. Counter, Gauge and Histogram each get a blank
 * sample from Add and fill in the value that fits the type. Take then moves the whole list out, so
 * a set serves a single scrape.
 */
#include "ops/metric_set.h"

#include <limits>

namespace kvxops {

// The first call for a name fixes the family's help and type; later calls only append a sample.
// The reference points into nested vectors, so use it before the next Add, which may move them.
prometheus::ClientMetric& MetricSet::Add(const std::string& name,
                                         const char* help,
                                         prometheus::MetricType type,
                                         const Labels& labels) {
  prometheus::MetricFamily* family = nullptr;
  for (prometheus::MetricFamily& f : families_) {
    if (f.name == name) family = &f;
  }
  if (family == nullptr) {
    families_.push_back({name, help, type, {}});
    family = &families_.back();
  }
  family->metric.emplace_back();
  prometheus::ClientMetric& metric = family->metric.back();
  for (const auto& label : labels) {
    metric.label.push_back({label.first, label.second});
  }
  return metric;
}

void MetricSet::Counter(const std::string& name, const char* help,
                        double value, const Labels& labels) {
  Add(name, help, prometheus::MetricType::Counter, labels).counter.value =
      value;
}

void MetricSet::Gauge(const std::string& name, const char* help,
                      double value, const Labels& labels) {
  Add(name, help, prometheus::MetricType::Gauge, labels).gauge.value = value;
}

// Turns per-bucket counts into running totals: bounds {1, 5} with counts {2, 3, 1} give 2 up to 1,
// 5 up to 5 and 6 up to infinity.
void MetricSet::Histogram(const std::string& name, const char* help,
                          const Labels& labels, const double* bounds,
                          const kvxhost::Counter* counts, size_t bound_count,
                          double sum) {
  prometheus::ClientMetric& metric =
      Add(name, help, prometheus::MetricType::Histogram, labels);
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bound_count; ++i) {
    cumulative += static_cast<uint64_t>(counts[i].load());
    if (i < bound_count) {
      metric.histogram.bucket.push_back({cumulative, bounds[i]});
    }
  }
  metric.histogram.bucket.push_back(
      {cumulative, std::numeric_limits<double>::infinity()});
  // Taken from the same running total as the infinite bucket, so the two agree even while the
  // counts move.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = sum;
}

}  // namespace kvxops
