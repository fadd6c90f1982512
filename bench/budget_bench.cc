// The service's books for one request, without the sockets: the socket's
// thread charges the request and hands its charge to the answer, and
// another thread (as libzmq's I/O thread does, when it frees the written
// answer) ends it. In flight at most kInFlight charges, as 8 callers with
// 64 calls each keep.
//   budget/direct  an answer made at once takes the charge over (Adjust)
//   budget/parked  the request waits parked for a worker's answer
//                  (Park, then ToAnswer)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "transport/zmq/peer_budget.h"

namespace {

constexpr size_t kInFlight = 512;  // a power of two
constexpr int64_t kRequestBytes = 100;
constexpr int64_t kAnswerBytes = 300;

// One producer, one consumer, at most kInFlight entries.
class Ring {
 public:
  bool Push(kvxhost::PeerBudget::Peer* peer) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kInFlight) {
      return false;
    }
    slots_[tail % kInFlight] = peer;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  kvxhost::PeerBudget::Peer* Pop() {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    kvxhost::PeerBudget::Peer* peer = slots_[head % kInFlight];
    head_.store(head + 1, std::memory_order_release);
    return peer;
  }

 private:
  kvxhost::PeerBudget::Peer* slots_[kInFlight] = {};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

void BM_Books(benchmark::State& state, bool parked) {
  kvxhost::PeerBudgetLimits limits;
  limits.peer_messages = 1 << 20;
  limits.total_messages = 1 << 20;
  limits.peer_bytes = 1 << 30;
  limits.total_bytes = 1 << 30;
  kvxhost::PeerBudget budget(limits, nullptr);
  // A charge that keeps the route in the table throughout, as a busy
  // connection's always does.
  kvxhost::BudgetVerdict verdict;
  kvxhost::PeerBudget::Peer* keep =
      budget.Charge("route", "", kRequestBytes, &verdict);
  Ring ring;
  std::atomic<bool> done{false};
  std::thread refunder([&] {
    for (;;) {
      kvxhost::PeerBudget::Peer* peer = ring.Pop();
      if (peer != nullptr) {
        budget.Refund(peer, kAnswerBytes);
      } else if (done.load(std::memory_order_acquire)) {
        if ((peer = ring.Pop()) == nullptr) return;
        budget.Refund(peer, kAnswerBytes);
      }
    }
  });
  int32_t id = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    kvxhost::PeerBudget::Peer* peer =
        budget.Charge("route", "", kRequestBytes, &verdict);
    if (peer == nullptr) {
      ++refused;
      continue;
    }
    if (parked) {
      budget.Park(peer, ++id, kRequestBytes);
      budget.ToAnswer(peer, id, kAnswerBytes);
    } else {
      budget.Adjust(peer, kAnswerBytes - kRequestBytes);
    }
    while (!ring.Push(peer)) {
    }
  }
  done.store(true, std::memory_order_release);
  refunder.join();
  budget.Refund(keep, kRequestBytes);
  const kvxhost::PeerBudgetCounters c = budget.counters();
  if (refused != 0 || c.messages != 0 || c.bytes != 0) {
    state.SkipWithError("the books did not come back to zero");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Books, direct, false)->Name("budget/direct")->UseRealTime();
BENCHMARK_CAPTURE(BM_Books, parked, true)->Name("budget/parked")->UseRealTime();

}  // namespace
