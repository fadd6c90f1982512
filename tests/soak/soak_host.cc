/*
 * Plays the receiving end of the soak: a request handed to a pipe is checked, counted and turned
 * into jobs that release it and hand answers back to the component. HandleMessage copies the
 * script and ids out of the request, lets AddStray schedule a stray if one is asked for, then
 * settles the request's own job. Jobs run at once on the sending thread or later on a delivering
 * one, and both ways end in Deliverers::Run. Exactly one job per request carries the pointer to
 * release.
 */
#include "soak/soak_host.h"

#include <climits>
#include <cstdlib>

#include "support/doubles.h"

namespace kvxsoak {

// Indexed by Plan, so the order must follow that enum.
const char* const kPlanNames[kPlans] = {"prompt", "inside the send", "twice",
                                        "jittered", "never"};
const char* const kStrayNames[kStrays] = {
    "none", "unknown id", "id 2147483647", "wrong call mode", "not an answer",
    "id 0", "id -1", "id INT_MIN"};

using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;

// Deliverers ------------------------------------------------------------------

void Deliverers::Run(const Job& job) {
  // The request goes before its answer is made; the answer needs only the values copied into the
  // job. Strays and second answers have null here.
  if (job.release != nullptr) job.release->Release();
  // Without a factory the job only releases, as for one-way and dropped requests.
  if (job.factory != nullptr) {
    kvxhost::HostMessage* answer = kvxtest::MakeAnswer(
        *job.factory, job.id, job.mode, job.type, job.tie);
    job.to->HandleMessage(answer, job.from);
  }
}

// SoakPipe --------------------------------------------------------------------

SoakPipe::SoakPipe(const char* name, Deliverers* deliverers,
                   const HostFactories& factories, HandOvers* hand_overs,
                   int callers, IMessageService* component,
                   const char* component_name)
    : name_(name),
      deliverers_(deliverers),
      factories_(factories),
      hand_overs_(hand_overs),
      callers_(callers),
      component_(component),
      component_name_(component_name) {}

// Counters are loaded one by one, so the totals agree with each other only once no sends are
// running.
PipeCounts SoakPipe::counts() const {
  PipeCounts counts;
  for (int i = 0; i < 5; ++i) counts.requests[i] = requests_[i].load();
  for (int i = 0; i < kStrays; ++i) counts.strays[i] = strays_[i].load();
  counts.bad_stamps = bad_stamps_.load();
  return counts;
}

int32_t SoakPipe::HandleMessage(ESBMessage* message, IMessageService* sender) {
  if (message == nullptr) {
    bad_stamps_.fetch_add(1);
    return 0;
  }
  auto* request = static_cast<kvxhost::HostMessage*>(message);
  // Everything is read now: the request may be released before the answers
  // go out.
  const int32_t id = kvxtest::PacketIdOf(request);
  const int32_t mode = kvxtest::CallModeOf(request);
  const int32_t tie = kvxtest::TieOf(request);
  const int32_t plan = request->IntAt(kTagScript, kIdxPlan);
  const int32_t caller = request->IntAt(kTagScript, kIdxCaller);
  const int32_t used_mode = request->IntAt(kTagScript, kIdxMode);
  const int32_t delay_us = request->IntAt(kTagScript, kIdxDelayUs);
  const int32_t gap_us = request->IntAt(kTagScript, kIdxGapUs);
  const int32_t stray = request->IntAt(kTagScript, kIdxStray);

  // The stamps the agent owes every request it hands over.
  const bool id_ok = mode == CALL_ONEWAY ? id == 0 : id >= 1;
  // A one-way request must carry id 0, the other modes an id of at least 1.
  const bool stamped =
      sender == component_ && mode == used_mode && id_ok &&
      request->TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME) ==
          component_name_;
  if (!stamped) bad_stamps_.fetch_add(1);
  const bool known_mode =
      mode == CALL_SYNC || mode == CALL_ASYNC || mode == CALL_ONEWAY;
  // Unknown modes go to slot 0, which also keeps the index inside the five-element array.
  requests_[known_mode ? mode : 0].fetch_add(1, std::memory_order_relaxed);
  // The caller number comes from the message, so it is bounded before indexing. One request can
  // add to bad_stamps_ both here and above.
  if (caller >= 0 && caller < callers_) {
    hand_overs_[caller].count.fetch_add(1, std::memory_order_relaxed);
  } else {
    bad_stamps_.fetch_add(1);
  }

  const auto now = Deliverers::Clock::now();
  const auto first = now + std::chrono::microseconds(delay_us);
  // Counted from the first answer, not the send: delay 500 and gap 200 give answers at 500 and 700
  // microseconds.
  const auto second = first + std::chrono::microseconds(gap_us);
  Deliverers::Job base;
  base.to = component_;
  base.from = this;
  base.id = id;
  base.mode = mode;
  base.tie = tie;
  // Odd ties get one answer type and even ties the other, so both are exercised.
  base.type = (tie & 1) != 0 ? commagent::PACKET_ANSWER
                             : commagent::PACKET_ANSWER_ALT;
  const bool inside = plan == kInside;
  // A stray that comes with an answer inside the send comes inside too, and
  // first, while the caller's slot waits for its own answer.
  if (stray > kNoStray && stray < kStrays) {
    AddStray(static_cast<Stray>(stray), base, inside, second);
  }

  // Only this copy gets the release pointer; base keeps null, so jobs copied from it cannot
  // release the request again.
  Deliverers::Job job = base;
  job.release = request;
  if (mode == CALL_ONEWAY || plan == kDrop || !known_mode) {
    // Consumed without an answer.
    if (inside) {
      Deliverers::Run(job);
    } else {
      job.due = first;
      deliverers_->Push(job);
    }
    return 0;
  }
  switch (plan) {
    case kInside:
      job.factory = factories_.answers[kInside];
      Deliverers::Run(job);
      break;
    case kPrompt:
    case kJitter:
      job.factory = factories_.answers[plan];
      job.due = first;
      deliverers_->Push(job);
      break;
    case kTwice: {
      job.factory = factories_.answers[kTwice];
      job.due = first;
      deliverers_->Push(job);
      // Copied from base rather than job, to avoid a second release, and given the other answer
      // type under the same id.
      Deliverers::Job copy = base;
      copy.factory = factories_.answers[kTwice];
      copy.type = base.type == commagent::PACKET_ANSWER
                      ? commagent::PACKET_ANSWER_ALT
                      : commagent::PACKET_ANSWER;
      copy.due = second;
      deliverers_->Push(copy);
      break;
    }
    default:
      // An unknown plan gets no answer, but its request must still be released.
      bad_stamps_.fetch_add(1);
      job.due = now;
      deliverers_->Push(job);
      break;
  }
  return 0;
}

void SoakPipe::AddStray(Stray stray, const Deliverers::Job& base,
                        bool inside, Deliverers::Clock::time_point due) {
  Deliverers::Job job = base;
  job.release = nullptr;
  job.factory = factories_.strays;
  job.tie = kStrayTie;
  job.due = due;
  // Spreads the variants of a kind over the requests.
  const uint32_t pick = static_cast<uint32_t>(base.tie);
  const int32_t answer_mode = base.mode == CALL_ONEWAY ? CALL_SYNC : base.mode;
  switch (stray) {
    case kUnknownId:
      // At most 2000000000 + 99999999 = 2099999999, which fits int32_t and stays below the kIdMax
      // stray.
      job.id = kUnknownIdBase + static_cast<int32_t>(pick % 100000000u);
      job.mode = answer_mode;
      break;
    case kIdMax:
      job.id = INT32_MAX;
      job.mode = answer_mode;
      break;
    case kWrongMode: {
      // The other table, one-way, and modes no call uses.
      static const int32_t kOthers[] = {0, 3, 5, 99, -1, INT32_MIN};
      const int32_t other = base.mode == CALL_SYNC ? CALL_ASYNC : CALL_SYNC;
      // 0 picks the other table, 1 one-way, and 2 to 7 index kOthers: a tie of 13 gives n = 5, so
      // kOthers[3], mode 99.
      const uint32_t n = pick % 8u;
      job.mode = n < 2 ? (n == 0 ? other : CALL_ONEWAY) : kOthers[n - 2];
      // Keeps the mode truly wrong: a one-way request with n = 1 would otherwise get its own mode
      // back, and becomes sync instead.
      if (job.mode == base.mode) job.mode = other;
      break;
    }
    case kNotAnAnswer: {
      static const int32_t kTypes[] = {0, 2, 4, -1, 65535};
      job.type = kTypes[pick % 5u];
      break;
    }
    case kIdZero:
      job.id = 0;
      break;
    case kIdMinusOne:
      job.id = -1;
      break;
    case kIdMin:
      job.id = INT32_MIN;
      break;
    default:
      return;
  }
  // Counted when scheduled, before delivery; kinds that fall to default return uncounted.
  strays_[stray].fetch_add(1, std::memory_order_relaxed);
  if (inside) Deliverers::Run(job);
  else deliverers_->Push(job);
}

}  // namespace kvxsoak
