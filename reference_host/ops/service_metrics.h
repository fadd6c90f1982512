// What a scrape of commagent-service reads, and its readiness: the books
// its summary prints (the server's or the bus service's counts, its
// stage's, its peers' budget, the message factory), read at scrape time.
//
// Lifetimes: the server is set while it lives and cleared before it ends;
// after that, a scrape still shows the factory's books. Guarded by mutex_,
// which only the service's main thread (at those changes) and the HTTP
// server's threads take; no thread that serves requests takes it.
#ifndef KVX_REFHOST_OPS_SERVICE_METRICS_H_
#define KVX_REFHOST_OPS_SERVICE_METRICS_H_

#include <mutex>
#include <string>
#include <vector>

#include "objects/message.h"
#include "ops/metrics_endpoint.h"
#include "transport/nats/nats_service.h"
#include "transport/zmq/zmq_service.h"

namespace kvxops {

class ServiceMetrics final : public ProgramMetrics {
 public:
  // `factory` lives as long as this object is read.
  explicit ServiceMetrics(const kvxhost::HostMsgFactory* factory);

  // Serving on one of them (the other null) from here on.
  void Serving(const kvxhost::ZmqService* zmq,
               const kvxhost::NatsService* nats);
  // Draining or stopping: not ready; the books stay readable until Ended.
  void Draining();
  // The server is about to end.
  void Ended();

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::string NotReady() const override;
  // One line for SIGUSR1: the requests so far and the state.
  std::string StatusLine() const;

 private:
  const kvxhost::HostMsgFactory* const factory_;
  mutable std::mutex mutex_;
  const kvxhost::ZmqService* zmq_ = nullptr;  // guarded by mutex_
  const kvxhost::NatsService* nats_ = nullptr;   // guarded by mutex_
  std::string state_ = "starting";               // guarded by mutex_
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_SERVICE_METRICS_H_
