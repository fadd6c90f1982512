// What a scrape of commagent-service reads, and its readiness: the books
// its summary prints (the service transport's books, whatever its kind:
// its counts, its stage's, its own rows such as a peers' budget; and the
// message factory's), read at scrape time.
//
// Lifetimes: the server is set while it lives and cleared before it ends;
// after that, a scrape still shows the factory's books. Guarded by mutex_,
// which only the service's main thread (at those changes) and the HTTP
// server's threads take; no thread that serves requests takes it.
#ifndef KVX_REFHOST_OPS_SERVICE_METRICS_H_
#define KVX_REFHOST_OPS_SERVICE_METRICS_H_

#include <string>
#include <vector>

#include "objects/message.h"
#include "objects/thread_annotations.h"
#include "ops/metrics_endpoint.h"
#include "transport/transport.h"

namespace kvxops {

class ServiceMetrics final : public ProgramMetrics {
 public:
  // `factory` lives as long as this object is read.
  explicit ServiceMetrics(const kvxhost::HostMsgFactory* factory);

  // Serving on `service` from here on; it lives until Ended.
  void Serving(const kvxhost::ServiceTransport* service);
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
  mutable kvxhost::Mutex mutex_;
  const kvxhost::ServiceTransport* service_ KVXH_GUARDED_BY(mutex_) =
      nullptr;
  std::string state_ KVXH_GUARDED_BY(mutex_) = "starting";
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_SERVICE_METRICS_H_
