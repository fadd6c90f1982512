#include "programs/host_settings.h"

namespace kvxtool {

std::vector<Setting> HostSettingsTable(HostSettings* s, int* seed) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"plugin", "library", "--plugin",
       "plug-in library to load (default: the one built with this program)",
       K::kText, &s->plugin_path},
      {"plugin", "name", "--name",
       "instance name given to the component with SetName", K::kText,
       &s->instance_name},
      {"workload", "threads", "--threads", "caller threads", K::kInt,
       &s->workload.threads, 1, 1024},
      {"workload", "calls", "--calls",
       "requests per caller thread: calls and one-way sends together (an "
       "asynchronous batch counts each request)",
       K::kInt, &s->workload.calls, 1, 100000000},
      {"workload", "sync", "--sync", "weight of synchronous calls (weights are shares of calls)", K::kInt,
       &s->workload.sync_weight, 0, 1000000},
      {"workload", "async", "--async",
       "weight of asynchronous calls, sent in batches, then collected", K::kInt,
       &s->workload.async_weight, 0, 1000000},
      {"workload", "oneway", "--oneway", "weight of one-way sends", K::kInt,
       &s->workload.oneway_weight, 0, 1000000},
      {"workload", "async_batch", "--batch",
       "asynchronous requests sent before their answers are collected",
       K::kInt, &s->workload.async_batch, 1, 4096},
      {"workload", "timeout_ms", "--timeout-ms",
       "each call's timeout, milliseconds, counted from its send", K::kInt,
       &s->workload.timeout_ms, 0, 600000},
      {"workload", "backoff_ms", "--backoff-ms",
       "a caller told at once that its request could not be sent "
       "(transport fail_fast) waits this long before its next call, "
       "milliseconds",
       K::kInt, &s->workload.backoff_ms, 0, 600000},
      {"workload", "min_answered_percent", "--min-answered-percent",
       "the run fails (exit 5) when a smaller share of its calls is "
       "answered, or of its one-way sends delivered, percent",
       K::kPercent, &s->min_answered_percent},
      {"workload", "allow_unmatched_answers", "--allow-unmatched-answers",
       "1: answers that match no call sent (a service that answers one-way "
       "sends, or does not copy the packet id and call mode back) are "
       "counted but do not fail the run; 0: they fail it (exit 5)",
       K::kInt, &s->allow_unmatched_answers, 0, 1},
      {"workload", "progress_ms", "--progress-ms",
       "when standard error is not a terminal, a progress line every this "
       "many milliseconds (0: none)",
       K::kInt, &s->workload.progress_ms, 0, 3600000},
      {"workload", "seed", "--seed",
       "seed of the callers' mix and the stage's jitter", K::kInt, seed, 0,
       2147483647},
  };
  // The stage's rows after the plug-in's, as --help has always listed them.
  const std::vector<Setting> stage = StageSettings(&s->stage);
  rows.insert(rows.begin() + 2, stage.begin(), stage.end());
  const std::vector<Setting> transport = s->transports.Rows();
  rows.insert(rows.end(), transport.begin(), transport.end());
  const std::vector<Setting> metrics =
      MetricsSettings(&s->metrics, /*host=*/true);
  rows.insert(rows.end(), metrics.begin(), metrics.end());
  return rows;
}

}  // namespace kvxtool
