#include "transport/peer_budget.h"

#include <algorithm>

namespace kvxhost {

const char* BudgetVerdictName(BudgetVerdict verdict) {
  switch (verdict) {
    case BudgetVerdict::kAdmitted: return "admitted";
    case BudgetVerdict::kPeerMessages: return "peer_messages";
    case BudgetVerdict::kPeerBytes: return "peer_bytes";
    case BudgetVerdict::kTotalMessages: return "total_messages";
    case BudgetVerdict::kTotalBytes: return "total_bytes";
    case BudgetVerdict::kBlocked: return "blocked";
    case BudgetVerdict::kCount: break;
  }
  return "unknown";
}

namespace {

// Whether a charge that brings a total's use to `after` is refused. Past
// `total` it is admitted (and *past_total set) only while the peer holds
// less than its fair share, total / peers (compared as held x peers >=
// total to stay in integers), and never past twice the total.
bool OverTotal(int64_t after, int total, int64_t held, int64_t peers,
               bool* past_total) {
  if (after <= total) return false;
  if (after > PeerBudget::Ceiling(total) || held * peers >= total) {
    return true;
  }
  *past_total = true;
  return false;
}

}  // namespace

PeerBudget::PeerBudget(const PeerBudgetLimits& limits, MakeTenant make_tenant)
    : limits_(limits), make_tenant_(std::move(make_tenant)) {}

PeerBudget::Peer* PeerBudget::Charge(const std::string& id, int64_t bytes,
                                     BudgetVerdict* verdict) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = peers_.find(id);
  Peer* peer = found != peers_.end() ? found->second.get() : nullptr;
  BudgetVerdict v = BudgetVerdict::kAdmitted;
  bool past_total = false;
  if (peer != nullptr && peer->blocked) {
    v = BudgetVerdict::kBlocked;
  } else if (peer != nullptr && peer->messages >= limits_.peer_messages) {
    v = BudgetVerdict::kPeerMessages;
  } else if ((peer != nullptr ? peer->bytes : 0) + bytes > limits_.peer_bytes) {
    v = BudgetVerdict::kPeerBytes;
  } else {
    // The peers in flight, this one counted.
    const int64_t peers =
        static_cast<int64_t>(peers_.size()) + (peer == nullptr ? 1 : 0);
    const int64_t held_messages = peer != nullptr ? peer->messages : 0;
    const int64_t held_bytes = peer != nullptr ? peer->bytes : 0;
    if (OverTotal(counts_.messages + 1, limits_.total_messages, held_messages,
                  peers, &past_total)) {
      v = BudgetVerdict::kTotalMessages;
    } else if (OverTotal(counts_.bytes + bytes, limits_.total_bytes,
                         held_bytes, peers, &past_total)) {
      v = BudgetVerdict::kTotalBytes;
    }
  }
  *verdict = v;
  if (v != BudgetVerdict::kAdmitted) {
    ++counts_.refused[static_cast<size_t>(v)];
    ++counts_.refused_total;
    return nullptr;
  }
  if (peer == nullptr) {
    auto made = std::make_unique<Peer>();
    made->id = id;
    if (make_tenant_) made->tenant = make_tenant_(made.get());
    peer = made.get();
    peers_.emplace(id, std::move(made));
    ++counts_.made;
  }
  if (past_total) ++counts_.admitted_past_total;
  peer->messages += 1;
  peer->bytes += bytes;
  counts_.messages += 1;
  counts_.bytes += bytes;
  counts_.peak_messages = std::max(counts_.peak_messages, counts_.messages);
  counts_.peak_bytes = std::max(counts_.peak_bytes, counts_.bytes);
  return peer;
}

void PeerBudget::Adjust(Peer* peer, int64_t delta_bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  peer->bytes += delta_bytes;
  counts_.bytes += delta_bytes;
  counts_.peak_bytes = std::max(counts_.peak_bytes, counts_.bytes);
}

void PeerBudget::Refund(Peer* peer, int64_t bytes) {
  std::unique_ptr<Peer> forgotten;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> guard(mutex_);
    peer->messages -= 1;
    peer->bytes -= bytes;
    counts_.messages -= 1;
    counts_.bytes -= bytes;
    if (peer->messages == 0) {
      auto found = peers_.find(peer->id);
      forgotten = std::move(found->second);
      peers_.erase(found);
    }
  }
}

void PeerBudget::Block(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = peers_.find(id);
  if (found != peers_.end()) found->second->blocked = true;
}

PeerBudgetCounters PeerBudget::counters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  PeerBudgetCounters c = counts_;
  c.peers = static_cast<int64_t>(peers_.size());
  return c;
}

}  // namespace kvxhost
