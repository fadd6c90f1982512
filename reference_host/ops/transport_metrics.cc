/*
 * Turns two plain samples of counts into metrics in the caller's MetricSet. AddTransport walks two
 * local tables, the first with a metric name per row, the second with one shared name split by
 * reason, and passes over the counts a transport does not keep. AddMessages writes its four values
 * unconditionally, since its sample has no such marker.
 */
#include "ops/transport_metrics.h"

namespace kvxops {

void AddTransport(const TransportSample& t, MetricSet* set) {
  const Labels labels = {{"transport", t.transport}};
  const struct {
    const char* name;
    const char* help;
    int64_t value;
  } counters[] = {
      {"kvx_transport_connects_total",
       "connections completed (handshakes; the bus: the first and every "
       "reconnection)",
       t.connects},
      {"kvx_transport_disconnects_total", "connections lost", t.disconnects},
      {"kvx_transport_reconnects_total",
       "connections made again after one was lost", t.reconnects},
      {"kvx_transport_no_responders_total",
       "requests nobody serves (the bus's no-responders status)",
       t.no_responders},
      {"kvx_transport_not_delivered_total",
       "requests that could not be sent, released and counted",
       t.not_delivered},
      {"kvx_transport_slow_consumer_dropped_total",
       "messages the client library dropped for a slow consumer",
       t.slow_consumer_dropped},
      {"kvx_transport_publish_failures_total",
       "publishes the client library refused", t.publish_failures},
      {"kvx_transport_waits_total",
       "messages that waited for room to be sent", t.waits},
      {"kvx_transport_frames_sent_total", "frames the socket took",
       t.frames_sent},
      {"kvx_transport_frames_rejected_total",
       "frames refused by the decoder", t.frames_rejected},
  };
  for (const auto& c : counters) {
    // The marker is -1, not 0, so a kept count that is still zero is exported: connects = 0 writes
    // a row of 0, connects = -1 writes none.
    if (c.value != TransportSample::kNotKept) {
      set->Counter(c.name, c.help, static_cast<double>(c.value), labels);
    }
  }
  const struct {
    const char* reason;
    int64_t value;
  } dropped[] = {{"would_block", t.dropped_would_block},
                 {"queue_full", t.dropped_queue_full},
                 {"unroutable", t.dropped_unroutable},
                 {"after_stop", t.dropped_after_stop}};
  for (const auto& d : dropped) {
    if (d.value == TransportSample::kNotKept) continue;
    // The name is the same on each pass and the reason label tells the rows apart: with
    // dropped_queue_full = 3 and the other three at -1, the one row written is reason "queue_full"
    // with 3.
    set->Counter("kvx_transport_dropped_total",
                 "sends dropped by the transport, by reason",
                 static_cast<double>(d.value),
                 {{"transport", t.transport}, {"reason", d.reason}});
  }
}

void AddMessages(const MessageSample& m, MetricSet* set) {
  set->Counter("kvx_messages_created_total", "messages the factory made",
               static_cast<double>(m.created));
  set->Counter("kvx_messages_released_total", "messages released",
               static_cast<double>(m.released));
  // A gauge because the number falls as messages are released, which a Prometheus counter must not
  // do.
  set->Gauge("kvx_messages_alive", "messages made and not yet released",
             static_cast<double>(m.alive));
  set->Counter("kvx_messages_double_releases_total",
               "messages released a second time (a fault)",
               static_cast<double>(m.double_releases));
}

}  // namespace kvxops
