// The transport's families, alike for either program and either transport:
// what a transport has is exported under the same name, labelled
// transport="zmq" or "nats"; a count a transport does not keep is left out
// rather than written as 0.
#ifndef KVX_REFHOST_OPS_TRANSPORT_METRICS_H_
#define KVX_REFHOST_OPS_TRANSPORT_METRICS_H_

#include <cstdint>

#include "ops/metric_set.h"

namespace kvxops {

struct TransportSample {
  static constexpr int64_t kNotKept = -1;
  const char* transport = "zmq";
  int64_t connects = kNotKept;
  int64_t disconnects = kNotKept;
  int64_t reconnects = kNotKept;
  int64_t no_responders = kNotKept;
  int64_t not_delivered = kNotKept;
  int64_t slow_consumer_dropped = kNotKept;
  int64_t publish_failures = kNotKept;
  // Messages that waited for room to be sent.
  int64_t waits = kNotKept;
  // Sends dropped, by reason (ZeroMQ's socket loop).
  int64_t dropped_would_block = kNotKept;
  int64_t dropped_queue_full = kNotKept;
  int64_t dropped_unroutable = kNotKept;
  int64_t dropped_after_stop = kNotKept;
  int64_t frames_sent = kNotKept;
  int64_t frames_rejected = kNotKept;  // refused by the decoder
};

void AddTransport(const TransportSample& t, MetricSet* set);

// The message factory's books, as both programs keep them.
struct MessageSample {
  int64_t created = 0, released = 0, alive = 0, double_releases = 0;
};
void AddMessages(const MessageSample& m, MetricSet* set);

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_TRANSPORT_METRICS_H_
