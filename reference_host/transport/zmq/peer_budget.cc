#include "transport/zmq/peer_budget.h"

#include <algorithm>
#include <vector>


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
// `total` it is admitted (and *past_total set) only while the account
// holds less than its fair share, total / accounts (compared as held x
// accounts >= total to stay in integers), and never past its line: the
// ceiling for a light account (`light`: fewer than kReserveDepth messages
// held), the ceiling less the reserve for any other.
bool OverTotal(int64_t after, int total, int64_t held, int64_t accounts,
               bool light, bool* past_total, bool* from_reserve) {
  if (after <= total) return false;
  const int64_t ceiling = PeerBudget::Ceiling(total);
  const int64_t line = light ? ceiling : ceiling - PeerBudget::Reserve(total);
  if (after > line || held * accounts >= total) return true;
  *past_total = true;
  if (after > ceiling - PeerBudget::Reserve(total)) *from_reserve = true;
  return false;
}

void Raise(Counter& peak, int64_t now) {
  if (now > peak.load()) peak.store(now);
}

}  // namespace

PeerBudget::PeerBudget(const PeerBudgetLimits& limits, MakeTenant make_tenant)
    : limits_(limits), make_tenant_(std::move(make_tenant)) {}

PeerBudget::Peer* PeerBudget::Charge(const std::string& id,
                                     std::string_view account,
                                     int64_t bytes, BudgetVerdict* verdict) {
  MutexLock guard(&mutex_);
  auto found = peers_.find(id);
  Peer* peer = found != peers_.end() ? found->second.get() : nullptr;
  // A route keeps the account of its first charge (which lives while the
  // route holds anything); a keyless one is its own. The prefixes keep a
  // key from ever naming a routing id.
  Account* holder = peer != nullptr ? peer->account : nullptr;
  std::string account_id;
  if (holder == nullptr) {
    account_id = account.empty() ? "r:" + id
                                 : std::string("k:").append(account);
    auto found_account = accounts_.find(account_id);
    if (found_account != accounts_.end()) holder = found_account->second.get();
  }
  const int64_t held_messages = holder != nullptr ? holder->messages : 0;
  const int64_t held_bytes = holder != nullptr ? holder->bytes : 0;
  BudgetVerdict v = BudgetVerdict::kAdmitted;
  bool past_total = false;
  bool from_reserve = false;
  if (peer != nullptr && peer->blocked) {
    v = BudgetVerdict::kBlocked;
  } else if (held_messages >= limits_.peer_messages) {
    v = BudgetVerdict::kPeerMessages;
  } else if (held_bytes + bytes > limits_.peer_bytes) {
    v = BudgetVerdict::kPeerBytes;
  } else {
    // The accounts in flight, this one counted.
    const int64_t accounts =
        static_cast<int64_t>(accounts_.size()) + (holder == nullptr ? 1 : 0);
    const bool light = held_messages < kReserveDepth;
    if (OverTotal(counts_.messages + 1, limits_.total_messages, held_messages,
                  accounts, light, &past_total, &from_reserve)) {
      v = BudgetVerdict::kTotalMessages;
    } else if (OverTotal(counts_.bytes + bytes, limits_.total_bytes,
                         held_bytes, accounts, light, &past_total,
                         &from_reserve)) {
      v = BudgetVerdict::kTotalBytes;
    }
  }
  *verdict = v;
  if (v != BudgetVerdict::kAdmitted) {
    ++counts_.refused[static_cast<size_t>(v)];
    ++counts_.refused_total;
    return nullptr;
  }
  if (holder == nullptr) {
    auto made = std::make_unique<Account>();
    made->id = account_id;
    holder = made.get();
    accounts_.emplace(account_id, std::move(made));
  }
  if (peer == nullptr) {
    auto made = std::make_unique<Peer>();
    made->id = id;
    made->account = holder;
    if (make_tenant_) made->tenant = make_tenant_(made.get());
    peer = made.get();
    peers_.emplace(id, std::move(made));
    ++counts_.made;
  }
  if (past_total) ++counts_.admitted_past_total;
  if (from_reserve) ++counts_.admitted_from_reserve;
  peer->messages += 1;
  peer->bytes += bytes;
  holder->messages += 1;
  holder->bytes += bytes;
  ++counts_.messages;
  counts_.bytes += bytes;
  Raise(counts_.peak_messages, counts_.messages);
  Raise(counts_.peak_bytes, counts_.bytes);
  return peer;
}

void PeerBudget::Adjust(Peer* peer, int64_t delta_bytes) {
  MutexLock guard(&mutex_);
  peer->bytes += delta_bytes;
  peer->account->bytes += delta_bytes;
  counts_.bytes += delta_bytes;
  Raise(counts_.peak_bytes, counts_.bytes);
}

void PeerBudget::Park(Peer* peer, int32_t packet_id, int64_t bytes) {
  MutexLock guard(&mutex_);
  peer->parked.emplace(packet_id, bytes);
}

namespace {

// Takes one parked charge with `packet_id` (of `bytes`, or any with bytes
// < 0); returns its bytes, or -1 when none is parked.
int64_t Unpark(PeerBudget::Peer* peer, int32_t packet_id, int64_t bytes) {
  auto range = peer->parked.equal_range(packet_id);
  for (auto it = range.first; it != range.second; ++it) {
    if (bytes < 0 || it->second == bytes) {
      const int64_t taken = it->second;
      peer->parked.erase(it);
      return taken;
    }
  }
  return -1;
}

}  // namespace

bool PeerBudget::ToAnswer(Peer* peer, int32_t packet_id,
                          int64_t answer_bytes) {
  MutexLock guard(&mutex_);
  const int64_t request_bytes = Unpark(peer, packet_id, -1);
  const int64_t delta = answer_bytes - std::max<int64_t>(request_bytes, 0);
  peer->bytes += delta;
  peer->account->bytes += delta;
  counts_.bytes += delta;
  Raise(counts_.peak_bytes, counts_.bytes);
  return request_bytes >= 0;
}

void PeerBudget::RefundParked(Peer* peer, int32_t packet_id, int64_t bytes) {
  int64_t taken = 0;
  {
    MutexLock guard(&mutex_);
    taken = Unpark(peer, packet_id, bytes);
  }
  // A charge of known size ends at that size even when an answer with the
  // same id took its entry (it took the other one's bytes then).
  Refund(peer, bytes >= 0 ? bytes : std::max<int64_t>(taken, 0));
}

void PeerBudget::RefundLocked(Peer* peer, int64_t bytes,
                              std::unique_ptr<Peer>* forgotten) {
  Account* account = peer->account;
  peer->messages -= 1;
  peer->bytes -= bytes;
  account->messages -= 1;
  account->bytes -= bytes;
  --counts_.messages;
  counts_.bytes -= bytes;
  if (account->messages == 0) accounts_.erase(account->id);
  if (peer->messages == 0) {
    auto found = peers_.find(peer->id);
    *forgotten = std::move(found->second);
    peers_.erase(found);
  }
}

void PeerBudget::Refund(Peer* peer, int64_t bytes) {
  std::unique_ptr<Peer> forgotten;  // destroyed outside the lock
  MutexLock guard(&mutex_);
  RefundLocked(peer, bytes, &forgotten);
}

void PeerBudget::RefundAll(const Ending* endings, size_t n) {
  // The peers forgotten, destroyed outside the lock (declared first). A
  // batch forgets few: a peer goes only with its last charge.
  std::vector<std::unique_ptr<Peer>> forgotten;
  MutexLock guard(&mutex_);
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Peer> gone;
    RefundLocked(endings[i].peer, endings[i].bytes, &gone);
    if (gone) forgotten.push_back(std::move(gone));
  }
}

void PeerBudget::Block(const std::string& id) {
  MutexLock guard(&mutex_);
  auto found = peers_.find(id);
  if (found != peers_.end()) found->second->blocked = true;
}

PeerBudgetCounters PeerBudget::counters() const {
  MutexLock guard(&mutex_);
  PeerBudgetCounters c = counts_;
  c.peers = static_cast<int64_t>(peers_.size());
  c.accounts = static_cast<int64_t>(accounts_.size());
  return c;
}

}  // namespace kvxhost
