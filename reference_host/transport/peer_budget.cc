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

// Raises `peak` to `now` if that is higher; racing raisers keep the highest.
void Raise(std::atomic<int64_t>& peak, int64_t now) {
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen &&
         !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Lowers `count` by one unless that would take it to zero (or it is zero
// already); returns whether it did. A count reaches zero only under the
// table's mutex. Acquire and release: the thread that ends the last charge
// on a route frees it after every other holder's last touch of it.
bool DecrementAboveOne(std::atomic<int64_t>& count) {
  int64_t seen = count.load(std::memory_order_relaxed);
  while (seen > 1) {
    if (count.compare_exchange_weak(seen, seen - 1,
                                    std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

PeerBudget::PeerBudget(const PeerBudgetLimits& limits, MakeTenant make_tenant)
    : limits_(limits), make_tenant_(std::move(make_tenant)) {}

PeerBudget::Peer* PeerBudget::Charge(const std::string& id,
                                     std::string_view account,
                                     int64_t bytes, BudgetVerdict* verdict) {
  std::lock_guard<AdaptiveMutex> guard(mutex_);
  auto found = peers_.find(id);
  Peer* peer = found != peers_.end() ? found->second.get() : nullptr;
  // A route keeps the account of its first charge (which lives while the
  // route holds anything); a keyless one is its own. The prefixes keep a
  // key from ever naming a routing id.
  Account* holder = peer != nullptr ? peer->account : nullptr;
  std::string account_id;
  if (holder == nullptr) {
    account_id = account.empty() ? "r:" + id : "k:" + std::string(account);
    auto found_account = accounts_.find(account_id);
    if (found_account != accounts_.end()) holder = found_account->second.get();
  }
  const int64_t held_messages =
      holder != nullptr ? holder->messages.load(std::memory_order_relaxed) : 0;
  const int64_t held_bytes =
      holder != nullptr ? holder->bytes.load(std::memory_order_relaxed) : 0;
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
    if (OverTotal(messages_.load(std::memory_order_relaxed) + 1,
                  limits_.total_messages, held_messages, accounts, light,
                  &past_total, &from_reserve)) {
      v = BudgetVerdict::kTotalMessages;
    } else if (OverTotal(bytes_.load(std::memory_order_relaxed) + bytes,
                         limits_.total_bytes,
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
    holder->routes += 1;
    if (make_tenant_) made->tenant = make_tenant_(made.get());
    peer = made.get();
    peers_.emplace(id, std::move(made));
    ++counts_.made;
  }
  if (past_total) ++counts_.admitted_past_total;
  if (from_reserve) ++counts_.admitted_from_reserve;
  peer->messages.fetch_add(1, std::memory_order_acq_rel);
  peer->bytes.fetch_add(bytes, std::memory_order_relaxed);
  holder->messages.fetch_add(1, std::memory_order_acq_rel);
  holder->bytes.fetch_add(bytes, std::memory_order_relaxed);
  Raise(peak_messages_, messages_.fetch_add(1, std::memory_order_relaxed) + 1);
  Raise(peak_bytes_,
        bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  return peer;
}

void PeerBudget::Adjust(Peer* peer, int64_t delta_bytes) {
  peer->bytes.fetch_add(delta_bytes, std::memory_order_relaxed);
  peer->account->bytes.fetch_add(delta_bytes, std::memory_order_relaxed);
  Raise(peak_bytes_,
        bytes_.fetch_add(delta_bytes, std::memory_order_relaxed) +
            delta_bytes);
}

void PeerBudget::Park(Peer* peer, int32_t packet_id, int64_t bytes) {
  std::lock_guard<AdaptiveMutex> guard(mutex_);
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
  int64_t request_bytes = -1;
  {
    std::lock_guard<AdaptiveMutex> guard(mutex_);
    request_bytes = Unpark(peer, packet_id, -1);
  }
  Adjust(peer, answer_bytes - std::max<int64_t>(request_bytes, 0));
  return request_bytes >= 0;
}

void PeerBudget::RefundParked(Peer* peer, int32_t packet_id, int64_t bytes) {
  int64_t taken = 0;
  {
    std::lock_guard<AdaptiveMutex> guard(mutex_);
    taken = Unpark(peer, packet_id, bytes);
  }
  // A charge of known size ends at that size even when an answer with the
  // same id took its entry (it took the other one's bytes then).
  Refund(peer, bytes >= 0 ? bytes : std::max<int64_t>(taken, 0));
}

void PeerBudget::Refund(Peer* peer, int64_t bytes) {
  // The bytes first: once the route's message count is lowered, the route
  // may be forgotten by another refund.
  Account* const account = peer->account;
  peer->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  messages_.fetch_sub(1, std::memory_order_relaxed);
  // The account before the route: the account lives while the route is in
  // the table, and the route while this charge is counted on it.
  const bool account_counted = DecrementAboveOne(account->messages);
  if (account_counted && DecrementAboveOne(peer->messages)) return;
  std::unique_ptr<Peer> forgotten;  // destroyed outside the lock
  {
    std::lock_guard<AdaptiveMutex> guard(mutex_);
    RefundLast(peer, account_counted, &forgotten);
  }
}

void PeerBudget::RefundLast(Peer* peer, bool account_counted,
                            std::unique_ptr<Peer>* forgotten) {
  Account* const account = peer->account;
  if (!account_counted) {
    account->messages.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Under the mutex no charge is made, and no other refund takes a count
  // to zero: a route at zero now holds nothing and gets nothing.
  if (peer->messages.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto found = peers_.find(peer->id);
  *forgotten = std::move(found->second);
  peers_.erase(found);
  if (--account->routes == 0) accounts_.erase(account->id);
}

void PeerBudget::Block(const std::string& id) {
  std::lock_guard<AdaptiveMutex> guard(mutex_);
  auto found = peers_.find(id);
  if (found != peers_.end()) found->second->blocked = true;
}

PeerBudgetCounters PeerBudget::counters() const {
  std::lock_guard<AdaptiveMutex> guard(mutex_);
  PeerBudgetCounters c = counts_;
  c.peers = static_cast<int64_t>(peers_.size());
  c.accounts = static_cast<int64_t>(accounts_.size());
  c.messages = messages_.load(std::memory_order_relaxed);
  c.bytes = bytes_.load(std::memory_order_relaxed);
  c.peak_messages = peak_messages_.load(std::memory_order_relaxed);
  c.peak_bytes = peak_bytes_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kvxhost
