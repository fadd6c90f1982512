// What each peer of the service may have in flight, and the route table
// that holds only peers that have something in flight.
//
// A charge is one message in flight and its bytes: a request from the
// moment it is read until it is consumed or its answer is made, then the
// answer until libzmq frees it (written to the connection, dropped, or the
// connection gone). The whole life of a charge is kept here: Charge when a
// request is read; Park while it waits for its answer, by its packet id;
// ToAnswer when the answer takes the charge over, or RefundParked when no
// answer will; Refund when the answer is freed (or the request dropped
// before it was parked). Each charge is made on a route (one connection: what
// answers go back on) and an account (whom the per-peer limits and the
// fair share count): under CURVE the client's key, so that one key's
// connections share one budget however many it opens; without keys the
// connection itself. A request is admitted only while its account stays
// within peer_messages and peer_bytes and no send on its route would
// block. A route whose send would block stays refused until it has
// nothing in flight.
//
// The totals are shared fairly. A request that keeps the service within
// total_messages and total_bytes is admitted. One that would take it past
// a total is refused when its account already holds at least its fair
// share of that total: the total divided by the accounts with something
// in flight, this one counted (a new one holds nothing, so it is below).
// Otherwise it is admitted past the total, up to a line:
//
//   - a heavy account (kReserveDepth messages in flight or more): up to
//     twice the total less the reserve (Reserve: a quarter of the total);
//   - a light one (fewer): up to twice the total.
//
// So the last reserve of each total is only for light accounts: whatever
// the heavy ones do, a newcomer (it holds nothing) and a host whose calls
// are answered (it holds its few calls in flight) are admitted. An account
// takes charges above the heavy line only while it is light, so each
// holds fewer than kReserveDepth of them: the reserve admits a request of
// c bytes from a light account while what the other light accounts took
// of it and c fit, always while
//     light accounts x kReserveDepth < reserve of the messages, and
//     light accounts x kReserveDepth x largest charge + c <= reserve of
//     the bytes.
//
// Bound: the service never holds more than 2 x total_messages messages and
// 2 x total_bytes bytes, apart from what Adjust adds (an answer larger than
// its request's charge). The line is what makes it a bound: an account
// below its fair share when admitted keeps what it holds while more arrive
// and the share shrinks, so without it the excess would grow with the
// number of accounts. Every refusal is counted by reason; one past a
// total, of an account at its fair share or at the line, counts as
// kTotalMessages or kTotalBytes.
//
// The table keeps a route, with its tenant (the way answers take back to
// the peer), while it holds a charge, and forgets it with its last refund;
// an account likewise. A service that outlives many short-lived peers
// keeps nothing of the gone ones.
//
// Lifetime: a Peer* returned by Charge stays valid until the refund of the
// last charge on it; whoever holds a charge may use the pointer and its
// tenant. Thread-safe: one mutex guards the table and every count (an
// adaptive one: a service's socket thread charges and refunds for every
// message, its stage's workers park and answer); the counts are Counters,
// so a snapshot is a plain copy. When each operation is called, and on
// which thread, is zmq_charges.h's.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_PEER_BUDGET_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_PEER_BUDGET_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "objects/counter.h"
#include "objects/thread_annotations.h"
#include "transport/zmq/adaptive_mutex.h"

namespace kvxhost {

struct PeerBudgetLimits {
  int peer_messages = 1000;
  int peer_bytes = 8 << 20;
  int total_messages = 2048;
  int total_bytes = 32 << 20;
};

enum class BudgetVerdict : uint8_t {
  kAdmitted = 0,
  kPeerMessages,   // the account has peer_messages in flight
  kPeerBytes,      // the account would go over peer_bytes
  kTotalMessages,  // past total_messages: at its fair share, or the line
  kTotalBytes,     // past total_bytes: at its fair share, or the line
  kBlocked,        // a send on the route would have blocked
  kCount
};
const char* BudgetVerdictName(BudgetVerdict verdict);

// Whatever the owner of the table keeps per peer; destroyed with the entry.
class PeerTenant {
 public:
  virtual ~PeerTenant() = default;
};

struct PeerBudgetCounters {
  Counter peers;           // routes in the table now
  Counter made;            // routes made since the start
  Counter accounts;        // accounts with something in flight now
  Counter messages;        // in flight now
  Counter bytes;
  Counter peak_messages;
  Counter peak_bytes;
  std::array<Counter, static_cast<size_t>(BudgetVerdict::kCount)> refused{};
  Counter refused_total;
  // Admitted past a total because the account was below its fair share.
  Counter admitted_past_total;
  // Admitted into the reserve: the account was light, and the service
  // was past the heavy accounts' line.
  Counter admitted_from_reserve;
};

class PeerBudget {
 public:
  struct Account {
    std::string id;
    // Guarded by the table's mutex.
    int64_t messages = 0;
    int64_t bytes = 0;
  };
  // One route: a connection, by its routing id.
  struct Peer {
    std::string id;
    std::unique_ptr<PeerTenant> tenant;
    // Guarded by the table's mutex; the account outlives its routes'
    // charges.
    Account* account = nullptr;
    int64_t messages = 0;
    int64_t bytes = 0;
    bool blocked = false;
    // Parked charges: requests waiting for their answer, by packet id
    // (several may share one), with their bytes.
    std::unordered_multimap<int32_t, int64_t> parked;
  };
  // Makes the tenant of a new entry; called with the table's mutex held, so
  // it must not call back into the table.
  using MakeTenant = std::function<std::unique_ptr<PeerTenant>(Peer*)>;

  PeerBudget(const PeerBudgetLimits& limits, MakeTenant make_tenant);
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  // One message of `bytes` on the route `id`, charged to `account` (the
  // client's key, or empty for the route's own). Returns the route holding
  // the charge, or null when refused (counted; *verdict says why). A route
  // keeps the account of its first charge.
  Peer* Charge(const std::string& id, std::string_view account,
               int64_t bytes, BudgetVerdict* verdict);
  // Changes the bytes of a charge held on `peer`. Never refused.
  void Adjust(Peer* peer, int64_t delta_bytes);
  // The charge of `bytes` on `peer` is a request handed on for an answer
  // that will carry `packet_id` back.
  void Park(Peer* peer, int32_t packet_id, int64_t bytes);
  // The answer with `packet_id` takes a parked charge of that id over, at
  // `answer_bytes`; ends in Refund(peer, answer_bytes). Returns false when
  // none was parked (the books were wrong): the answer is charged on top.
  bool ToAnswer(Peer* peer, int32_t packet_id, int64_t answer_bytes);
  // Ends a parked charge with `packet_id` that no answer will take over:
  // one of `bytes`, or with bytes < 0 any one (none parked: 0 bytes).
  void RefundParked(Peer* peer, int32_t packet_id, int64_t bytes = -1);
  // Ends one charge of `bytes` on `peer`; the last one forgets the peer.
  // Requires: the caller holds that charge.
  void Refund(Peer* peer, int64_t bytes);
  // Refund for each of `n` charges, in one hold of the lock.
  struct Ending {
    Peer* peer;
    int64_t bytes;
  };
  void RefundAll(const Ending* endings, size_t n);
  // A send to `id` would have blocked: refuse it until it drains. Ignored
  // for a peer not in the table.
  void Block(const std::string& id);

  PeerBudgetCounters counters() const;
  // Twice a total: what the service never holds more than.
  static int64_t Ceiling(int total) { return 2 * static_cast<int64_t>(total); }
  // The part of the ceiling that only light accounts may use.
  static int64_t Reserve(int total) { return static_cast<int64_t>(total) / 4; }
  // Fewer messages in flight than this make an account light.
  static constexpr int64_t kReserveDepth = 16;

 private:
  // Constant after construction.
  const PeerBudgetLimits limits_;
  const MakeTenant make_tenant_;

  // Refund's work; a peer it forgets is moved into *forgotten, to be
  // destroyed outside the lock.
  void RefundLocked(Peer* peer, int64_t bytes,
                    std::unique_ptr<Peer>* forgotten) KVXH_REQUIRES(mutex_);

  // The table's mutex. It also guards the fields of every Peer and Account
  // the table holds, which the analysis cannot name from those structs (a
  // route does not know its table): Charge's callers hold a Peer* and
  // change it only through the table.
  mutable BasicMutex<AdaptiveMutex> mutex_;
  std::unordered_map<std::string, std::unique_ptr<Peer>> peers_
      KVXH_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::unique_ptr<Account>> accounts_
      KVXH_GUARDED_BY(mutex_);
  PeerBudgetCounters counts_ KVXH_GUARDED_BY(mutex_);
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_PEER_BUDGET_H_
