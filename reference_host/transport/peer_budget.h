// What each peer of the service may have in flight, and the route table
// that holds only peers that have something in flight.
//
// A charge is one message in flight and its bytes: a request from the
// moment it is read until it is consumed or its answer is made, then the
// answer until libzmq frees it (written to the connection, dropped, or the
// connection gone). A request is admitted only while its peer stays within
// peer_messages and peer_bytes and no send to the peer would block. A peer
// whose send would block stays refused until it has nothing in flight.
//
// The totals are shared fairly. A request that keeps the service within
// total_messages and total_bytes is admitted. One that would take it past
// a total is refused only when its peer already holds at least its fair
// share of that total: the total divided by the peers with something in
// flight, this one counted (a new peer holds nothing, so it is below).
// Otherwise it is admitted past the total, but never past twice the total.
// So peers that sit at their own budget and fill the totals between them
// shut out no lighter peer, short of the ceiling.
//
// Bound: the service never holds more than 2 x total_messages messages and
// 2 x total_bytes bytes, apart from what Adjust adds (an answer larger than
// its request's charge). The ceiling is what makes it a bound: a peer below
// its fair share when admitted keeps what it holds while more peers arrive
// and the share shrinks, so without the ceiling the excess would grow with
// the number of peers. Every refusal is counted by reason; one past a
// total, of a peer at its fair share or at the ceiling, counts as
// kTotalMessages or kTotalBytes.
//
// The table keeps an entry, with its tenant (the route answers take back to
// the peer), while the peer holds a charge, and forgets it with the last
// refund, so a service that outlives many short-lived peers keeps nothing
// of the gone ones.
//
// Lifetime: a Peer* returned by Charge stays valid until the refund of the
// last charge on it; whoever holds a charge may use the pointer and its
// tenant. Thread-safe: one mutex guards the table and every count.
#ifndef KVX_REFHOST_TRANSPORT_PEER_BUDGET_H_
#define KVX_REFHOST_TRANSPORT_PEER_BUDGET_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kvxhost {

struct PeerBudgetLimits {
  int peer_messages = 1000;
  int peer_bytes = 8 << 20;
  int total_messages = 2048;
  int total_bytes = 32 << 20;
};

enum class BudgetVerdict : uint8_t {
  kAdmitted = 0,
  kPeerMessages,   // the peer has peer_messages in flight
  kPeerBytes,      // the peer would go over peer_bytes
  kTotalMessages,  // past total_messages: at its fair share, or at twice
  kTotalBytes,     // past total_bytes: at its fair share, or at twice
  kBlocked,        // a send to the peer would have blocked
  kCount
};
const char* BudgetVerdictName(BudgetVerdict verdict);

// Whatever the owner of the table keeps per peer; destroyed with the entry.
class PeerTenant {
 public:
  virtual ~PeerTenant() = default;
};

struct PeerBudgetCounters {
  int64_t peers = 0;           // entries in the table now
  int64_t made = 0;            // entries made since the start
  int64_t messages = 0;        // in flight now
  int64_t bytes = 0;
  int64_t peak_messages = 0;
  int64_t peak_bytes = 0;
  std::array<int64_t, static_cast<size_t>(BudgetVerdict::kCount)> refused{};
  int64_t refused_total = 0;
  // Admitted past a total because the peer was below its fair share.
  int64_t admitted_past_total = 0;
};

class PeerBudget {
 public:
  struct Peer {
    std::string id;
    std::unique_ptr<PeerTenant> tenant;
    // Guarded by the table's mutex.
    int64_t messages = 0;
    int64_t bytes = 0;
    bool blocked = false;
  };
  // Makes the tenant of a new entry; called with the table's mutex held, so
  // it must not call back into the table.
  using MakeTenant = std::function<std::unique_ptr<PeerTenant>(Peer*)>;

  PeerBudget(const PeerBudgetLimits& limits, MakeTenant make_tenant);
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  // One message of `bytes` for `id`. Returns the peer holding the charge, or
  // null when refused (counted; *verdict says why).
  Peer* Charge(const std::string& id, int64_t bytes, BudgetVerdict* verdict);
  // Changes the bytes of a charge held on `peer` (a request becoming its
  // answer). Never refused.
  void Adjust(Peer* peer, int64_t delta_bytes);
  // Ends one charge of `bytes` on `peer`; the last one forgets the peer.
  // Requires: the caller holds that charge.
  void Refund(Peer* peer, int64_t bytes);
  // A send to `id` would have blocked: refuse it until it drains. Ignored
  // for a peer not in the table.
  void Block(const std::string& id);

  PeerBudgetCounters counters() const;
  // Twice a total: what the service never holds more than.
  static int64_t Ceiling(int total) { return 2 * static_cast<int64_t>(total); }
  const PeerBudgetLimits& limits() const { return limits_; }

 private:
  // Constant after construction.
  const PeerBudgetLimits limits_;
  const MakeTenant make_tenant_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Peer>> peers_;
  PeerBudgetCounters counts_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_PEER_BUDGET_H_
