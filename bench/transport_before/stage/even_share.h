// A share of events picked evenly rather than by chance: every event earns
// the share's credit, and an event is picked once a whole unit has built up,
// so over a run the picks follow the share exactly. The service stage uses
// it for dropped, late and packet-type-3 answers, the service process for
// garbage frames. Not thread-safe: the owner guards it.
#ifndef KVX_REFHOST_STAGE_EVEN_SHARE_H_
#define KVX_REFHOST_STAGE_EVEN_SHARE_H_

#include <cstdint>

namespace kvxhost {

class EvenShare {
 public:
  // `percent` of events, 0 to 100.
  explicit EvenShare(double percent)
      : ppm_(!(percent > 0)     ? 0
             : percent >= 100 ? kUnit
                              : static_cast<int64_t>(percent * 10000.0 + 0.5)) {}

  bool never() const { return ppm_ == 0; }
  // Earns this event's credit and answers whether the event is picked.
  bool Pick() {
    Earn();
    return TakeIfDue();
  }
  // The two halves of Pick, for an owner that must let every event earn but
  // may pick only some of them.
  void Earn() { credit_ += ppm_; }
  bool TakeIfDue() {
    if (credit_ < kUnit) return false;
    credit_ -= kUnit;
    return true;
  }

 private:
  static constexpr int64_t kUnit = 1000000;  // parts per million
  const int64_t ppm_;
  int64_t credit_ = 0;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_STAGE_EVEN_SHARE_H_
