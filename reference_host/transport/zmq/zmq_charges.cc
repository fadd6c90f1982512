#include "transport/zmq/zmq_charges.h"

namespace kvxhost {

// The bytes of one answer and the charge they hold. Made by Answer, lent to
// libzmq by Lend, given back by Returned, ended by Reap.
class ZmqCharges::Frame {
 public:
  // Set by the thread that lends the frame after its last access to it, and
  // read by Returned first: libzmq's own hand-over between its threads is
  // invisible to a thread sanitizer, and Reap hands the frame on again.
  std::atomic<bool> lent{false};
  ZmqCharges* owner = nullptr;
  PeerBudget::Peer* peer = nullptr;
  int32_t packet_id = 0;
  // The charge it holds: taken from its HandIn (from_hand_in), else none
  // until Lend takes the parked one over.
  int64_t charge = 0;
  bool from_hand_in = false;
  bool socket_thread = false;  // taken on the socket thread (rule 5)
  std::string bytes;
  // In the returned stack and the free lists; in a covering frame's chain
  // while lent as constant data.
  Frame* next = nullptr;
  // Lent with a free function: the frames lent as constant data before it
  // to the same peer, linked by their next, that its return gives back.
  Frame* covered = nullptr;
};

thread_local ZmqCharges::HandIn* ZmqCharges::handing_in_ = nullptr;

ZmqCharges::ZmqCharges(const PeerBudgetLimits& limits,
                       PeerBudget::MakeTenant make)
    : budget_(limits, std::move(make)) {}

ZmqCharges::~ZmqCharges() {
  Reap(true);
  for (Frame* list : {own_, shared_}) {
    while (list != nullptr) {
      Frame* const next = list->next;
      delete list;
      list = next;
    }
  }
}

PeerBudget::Peer* ZmqCharges::Charge(const std::string& route_id,
                                     const char* key, int64_t bytes) {
  BudgetVerdict verdict = BudgetVerdict::kAdmitted;
  return budget_.Charge(
      route_id, key != nullptr ? std::string_view(key) : std::string_view(),
      bytes, &verdict);
}

ZmqCharges::HandIn::HandIn(ZmqCharges* charges, PeerBudget::Peer* peer,
                           int32_t packet_id, int64_t bytes)
    : charges_(charges), peer_(peer), packet_id_(packet_id), bytes_(bytes) {
  handing_in_ = this;
}

void ZmqCharges::HandIn::OnQueued() {
  charges_->budget_.Park(peer_, packet_id_, bytes_);
  parked_ = true;
}

void ZmqCharges::HandIn::Settle(bool answered) {
  handing_in_ = nullptr;
  if (parked_) {
    // Refused after it was parked: no answer will take the charge over.
    if (!answered) charges_->budget_.RefundParked(peer_, packet_id_, bytes_);
  } else if (!taken_) {
    // Consumed or refused at once, or answered by nothing (no message for
    // the answer): the charge is still the request's.
    charges_->budget_.Refund(peer_, bytes_);
  }
}

ZmqCharges::Frame* ZmqCharges::Answer(PeerBudget::Peer* peer,
                                      int32_t packet_id) {
  HandIn* const current = handing_in_;
  const bool socket_thread = current != nullptr && current->charges_ == this;
  Frame* frame = TakeFrame(socket_thread);
  frame->owner = this;
  frame->peer = peer;
  frame->packet_id = packet_id;
  frame->socket_thread = socket_thread;
  // Made at once for the request being handed in: its charge, not parked,
  // is taken over (once).
  frame->from_hand_in = socket_thread && current->peer_ == peer &&
                        current->packet_id_ == packet_id &&
                        !current->parked_ && !current->taken_;
  frame->charge = 0;
  if (frame->from_hand_in) {
    current->taken_ = true;
    frame->charge = current->bytes_;
  }
  return frame;
}

std::string* ZmqCharges::bytes(Frame* frame) { return &frame->bytes; }

void ZmqCharges::Lend(Frame* frame, int64_t extra, zmq::message_t* part) {
  const int64_t charge =
      static_cast<int64_t>(frame->bytes.size()) + extra + kAnswerCost;
  if (frame->from_hand_in) {
    // The request's charge (its decoded message, kRequestCost, is far more
    // than an answer waiting in libzmq holds) becomes the answer's own, so
    // that a backlog of answers is counted at what it holds.
    budget_.Adjust(frame->peer, charge - frame->charge);
  } else {
    // Every worker's answer had its request parked before the worker had
    // it; a miss would mean the books are wrong, and the answer is charged
    // on top.
    budget_.ToAnswer(frame->peer, frame->packet_id, charge);
  }
  frame->charge = charge;
  lent_.fetch_add(1, std::memory_order_relaxed);
  char* const data = &frame->bytes[0];
  const size_t size = frame->bytes.size();
  frame->lent.store(true, std::memory_order_release);  // no access after it
  part->rebuild(data, size, &ZmqCharges::Returned, frame);
}

bool ZmqCharges::MadeAtOnce(const Frame* frame) {
  return frame->socket_thread;
}

void ZmqCharges::LendInOrder(Frame* const* frames,
                             zmq::message_t* const* parts, size_t n) {
  // Per peer in this group: the frames lent as constant data so far (a
  // chain for the peer's last frame to cover), and the bytes its charges
  // move by. A group holds few frames and mostly one peer.
  struct PeerGroup {
    PeerBudget::Peer* peer;
    Frame* chain;
    int64_t delta;
  };
  PeerGroup groups[kMaxInOrder];
  size_t group_count = 0;
  const auto group_of = [&](PeerBudget::Peer* peer) -> PeerGroup& {
    for (size_t g = 0; g < group_count; ++g) {
      if (groups[g].peer == peer) return groups[g];
    }
    groups[group_count] = {peer, nullptr, 0};
    return groups[group_count++];
  };
  // Charges first, all of them, before any part exists: nothing is lent
  // before the books hold it.
  for (size_t i = 0; i < n; ++i) {
    Frame* const frame = frames[i];
    const int64_t charge =
        static_cast<int64_t>(frame->bytes.size()) + kAnswerCost;
    if (frame->from_hand_in) {
      group_of(frame->peer).delta += charge - frame->charge;
    } else {
      budget_.ToAnswer(frame->peer, frame->packet_id, charge);
    }
    frame->charge = charge;
  }
  for (size_t g = 0; g < group_count; ++g) {
    if (groups[g].delta != 0) budget_.Adjust(groups[g].peer, groups[g].delta);
  }
  lent_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    Frame* const frame = frames[i];
    bool last = true;
    for (size_t j = i + 1; j < n && last; ++j) {
      last = frames[j]->peer != frame->peer;
    }
    PeerGroup& group = group_of(frame->peer);
    char* const data = &frame->bytes[0];
    const size_t size = frame->bytes.size();
    if (!last) {
      // Covered by the peer's last frame of the group, sent after it.
      frame->next = group.chain;
      group.chain = frame;
      parts[i]->rebuild(data, size, nullptr, nullptr);
      continue;
    }
    frame->covered = group.chain;
    group.chain = nullptr;
    frame->lent.store(true, std::memory_order_release);  // no access after it
    parts[i]->rebuild(data, size, &ZmqCharges::Returned, frame);
  }
}

void ZmqCharges::Drop(Frame* frame) {
  if (frame->from_hand_in) {
    budget_.Refund(frame->peer, frame->charge);
  } else {
    budget_.RefundParked(frame->peer, frame->packet_id);
  }
  Keep(frame, frame->socket_thread);
}

void ZmqCharges::Returned(void* /*data*/, void* hint) {
  Frame* const frame = static_cast<Frame*>(hint);
  frame->lent.load(std::memory_order_acquire);
  ZmqCharges* const owner = frame->owner;
  Frame* head = owner->returned_.load(std::memory_order_relaxed);
  do {
    frame->next = head;
  } while (!owner->returned_.compare_exchange_weak(
      head, frame, std::memory_order_release, std::memory_order_relaxed));
}

bool ZmqCharges::Reap(bool socket_thread) {
  Frame* list = returned_.exchange(nullptr, std::memory_order_acquire);
  // The charges end in batches, each in one hold of the budget's lock;
  // the frames of a batch are kept once their charges have ended.
  constexpr size_t kBatch = 64;
  PeerBudget::Ending endings[kBatch];
  size_t n = 0;
  Frame* ended = nullptr;  // the batch's frames, linked by their next
  const auto end_batch = [&] {
    budget_.RefundAll(endings, n);
    lent_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    n = 0;
    while (ended != nullptr) {
      Frame* const next = ended->next;
      Keep(ended, socket_thread);
      ended = next;
    }
  };
  while (list != nullptr) {
    Frame* const returned = list;
    list = returned->next;
    // The returned frame, then those it covers.
    Frame* frame = returned;
    Frame* chain = returned->covered;
    returned->covered = nullptr;
    while (frame != nullptr) {
      endings[n++] = {frame->peer, frame->charge};
      frame->next = ended;
      ended = frame;
      frame = chain;
      if (chain != nullptr) chain = chain->next;
      if (n == kBatch) end_batch();
    }
  }
  if (n > 0) end_batch();
  return lent_.load(std::memory_order_relaxed) > 0;
}

ZmqCharges::Frame* ZmqCharges::TakeFrame(bool socket_thread) {
  Frame* frame = nullptr;
  if (socket_thread && own_ != nullptr) {
    frame = own_;
    own_ = frame->next;
    --own_count_;
  } else {
    MutexLock guard(&shared_mutex_);
    if (shared_ != nullptr) {
      frame = shared_;
      shared_ = frame->next;
      --shared_count_;
    }
  }
  if (frame == nullptr) frame = new Frame();
  frame->lent.store(false, std::memory_order_relaxed);
  frame->next = nullptr;
  frame->covered = nullptr;
  frame->bytes.clear();  // its capacity stays
  return frame;
}

void ZmqCharges::Keep(Frame* frame, bool socket_thread) {
  if (retired_.load(std::memory_order_acquire)) {
    // Freed by the destructor only (see Constant data).
    MutexLock guard(&shared_mutex_);
    frame->next = shared_;
    shared_ = frame;
    ++shared_count_;
    return;
  }
  if (frame->bytes.capacity() > kKeptBytes) {
    delete frame;
    return;
  }
  if (socket_thread && own_count_ < kOwnKept) {
    frame->next = own_;
    own_ = frame;
    ++own_count_;
    return;
  }
  {
    MutexLock guard(&shared_mutex_);
    if (shared_count_ < kKept - kOwnKept) {
      frame->next = shared_;
      shared_ = frame;
      ++shared_count_;
      return;
    }
  }
  delete frame;
}

PeerBudgetCounters ZmqCharges::counters() {
  Reap(false);
  return budget_.counters();
}

}  // namespace kvxhost
