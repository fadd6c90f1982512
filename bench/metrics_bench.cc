// metrics-bench: a caller's synchronous call through the agent and the
// in-process stage, with the host's bookkeeping of each call (its row of
// the workload's books: the count, the outcome and the latency bucket), side
// by side with the operator's endpoint off and on. On: the endpoint serves
// a HostMetrics over the same books, the factory and the stage, and a
// scraper thread fetches /metrics over loopback back to back (far more
// often than any Prometheus would), so every scrape reads the books while
// the caller bumps them.
//
// Figures per case: us_per_call (wall), allocs_per_call (the calling
// thread's allocations, counted by alloc_count.h, over every call of the
// case), scrapes (how many the scraper finished during the case).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "alloc_count.h"
#include "messaging/comm_agent.h"
#include "objects/message.h"
#include "ops/host_metrics.h"
#include "ops/metrics_endpoint.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "programs/workload.h"
#include "stage/service_stage.h"

namespace {

using Clock = std::chrono::steady_clock;

// One GET of /metrics on 127.0.0.1:port, read to the end; false on error.
bool Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == 0;
  const char request[] =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && write(fd, request, sizeof request - 1) ==
                 static_cast<ssize_t>(sizeof request - 1);
  char buffer[16384];
  size_t total = 0;
  ssize_t n = 0;
  while (ok && (n = read(fd, buffer, sizeof buffer)) > 0) {
    total += static_cast<size_t>(n);
  }
  close(fd);
  return ok && total > 0;
}

class Scraper {
 public:
  explicit Scraper(int port)
      : thread_([this, port] {
          while (!stop_.load()) {
            if (Scrape(port)) scrapes_.fetch_add(1);
          }
        }) {}
  ~Scraper() {
    stop_.store(true);
    thread_.join();
  }
  int64_t scrapes() const { return scrapes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> scrapes_{0};
  std::thread thread_;
};

void BM_Call(benchmark::State& state) {
  const bool metrics_on = state.range(0) != 0;
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  kvxhost::ServiceStageOptions o;
  o.workers = 1;
  o.delay_us = 0;
  o.jitter_us = 0;
  o.report = nullptr;
  kvxhost::ServiceStage stage(&factory, o);
  commagent::CCommAgentImpl* component = commagent::CCommAgentImpl::Create();
  component->JoinPipe(&stage);
  ICommAgent* agent = commagent::ComponentTestHooks(component).Agent();

  kvxtool::WorkloadBooks books(1);
  kvxtool::ModeCounts& counts = books.row(0).sync;
  const auto metrics = std::make_shared<kvxops::HostMetrics>(&books, &factory);
  metrics->PipeUp(nullptr, &stage, nullptr);
  std::unique_ptr<kvxops::MetricsEndpoint> endpoint;
  std::unique_ptr<Scraper> scraper;
  if (metrics_on) {
    endpoint = std::make_unique<kvxops::MetricsEndpoint>(metrics);
    std::string bound, error;
    if (!endpoint->Start("127.0.0.1:0", &bound, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    scraper = std::make_unique<Scraper>(std::stoi(bound.substr(
        bound.rfind(':') + 1)));
    // The first scrape done before the timing starts.
    while (scraper->scrapes() == 0) std::this_thread::yield();
  }

  const int64_t scrapes_before = scraper ? scraper->scrapes() : 0;
  int64_t calls = 0, failed = 0;
  kvxbench::AllocTotals allocated;
  {
    kvxbench::AllocScope scope;
    for (auto _ : state) {
      ++counts.calls;
      const Clock::time_point sent = Clock::now();
      ESBMessage* answer = nullptr;
      if (agent->SynSendRecvMsg(factory.NewMessage(), &answer, 1000) == 0) {
        answer->Release();
        counts.AddLatency(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                Clock::now() - sent)
                .count()));
        ++counts.answered;
      } else {
        ++counts.timed_out;
        ++failed;
      }
      ++calls;
    }
    allocated = scope.totals();
  }
  const int64_t scrapes = scraper ? scraper->scrapes() - scrapes_before : 0;
  scraper.reset();
  endpoint.reset();
  component->LeavePipe();
  stage.Stop();
  component->Release();
  if (failed != 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(calls);
  state.counters["allocs_per_call"] =
      calls > 0 ? static_cast<double>(allocated.allocations) /
                      static_cast<double>(calls)
                : 0;
  state.counters["scrapes"] = static_cast<double>(scrapes);
  state.counters["us_per_call"] = benchmark::Counter(
      static_cast<double>(calls) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Call)->Name("sync_call/metrics")->ArgName("on")->Arg(0)->Arg(1)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
