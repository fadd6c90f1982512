// What a scrape of commagent-host reads, and its readiness.
//
// The families are read from the books the host keeps anyway and prints in
// its summary (the callers' counts, the answer ledger, the message
// factory's and the pipe's counters), at scrape time: no second count is
// kept, so the scrape and the summary cannot disagree.
//
// Lifetimes: each book is set while its object lives and cleared (or, for
// the pipe, replaced by the report's copy of its books) before it ends.
// Guarded by mutex_, which only the host's main thread (at those changes)
// and the HTTP server's threads take; no caller's thread takes it.
#ifndef KVX_REFHOST_OPS_HOST_METRICS_H_
#define KVX_REFHOST_OPS_HOST_METRICS_H_

#include <string>
#include <vector>

#include "objects/message.h"
#include "objects/thread_annotations.h"
#include "ops/metrics_endpoint.h"
#include "programs/answer_ledger.h"
#include "programs/summary.h"
#include "programs/workload.h"
#include "stage/service_stage.h"
#include "transport/transport.h"

namespace kvxops {

class HostMetrics final : public ProgramMetrics {
 public:
  // Both live as long as this object is read.
  HostMetrics(const kvxtool::WorkloadBooks* workload,
              const kvxhost::HostMsgFactory* factory);

  // Not yet ready, and why (the transport is opening, waiting for its
  // service).
  void Waiting(const std::string& why);
  // The pipe and the ledger in front of it, while they live; exactly one of
  // stage and transport.
  void PipeUp(const kvxtool::AnswerLedger* ledger,
              const kvxhost::ServiceStage* stage,
              const kvxhost::HostTransport* transport);
  // The pipe stopped: its books (and the ledger's) from here on are the
  // report's, which lives as long as this object is read.
  void PipeStopped(const kvxtool::HostReport* report);

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::string NotReady() const override;
  // One line for SIGUSR1: the calls so far and the pipe.
  std::string StatusLine() const;

 private:
  const kvxtool::WorkloadBooks* const workload_;
  const kvxhost::HostMsgFactory* const factory_;
  mutable kvxhost::Mutex mutex_;
  std::string waiting_ KVXH_GUARDED_BY(mutex_) = "starting";
  const kvxtool::AnswerLedger* ledger_ KVXH_GUARDED_BY(mutex_) = nullptr;
  const kvxhost::ServiceStage* stage_ KVXH_GUARDED_BY(mutex_) = nullptr;
  const kvxhost::HostTransport* transport_ KVXH_GUARDED_BY(mutex_) =
      nullptr;
  const kvxtool::HostReport* final_ KVXH_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_HOST_METRICS_H_
