#include "stage/service_stage.h"

#include <functional>

#include "commagent/message_fields.h"
#include "objects/printable.h"

namespace kvxhost {

namespace {

// Route texts are compared only when the component stamped them.
bool SameText(const HostItem* item, int32_t index, const std::string& want) {
  // A route item that is missing, or has no text at this index, counts as different even when
  // `want` is empty.
  return item != nullptr && item->HasString(index) &&
         item->GetString(index) == want;
}

}  // namespace

ServiceStage::ServiceStage(HostMsgFactory* factory,
                           const ServiceStageOptions& options)
    : factory_(factory),
      options_(options),
      drop_(options.drop_percent),
      late_(options.late_percent),
      type3_(options.type3_percent),
      rng_(options.seed),
      pool_(options.workers, [this](Job& job) { Answer(job, true); },
            options.queue_max > 0 ? static_cast<size_t>(options.queue_max) : 0) {}

ServiceStage::~ServiceStage() { Stop(); }

int32_t ServiceStage::QueryInterface(const char* /*name*/, void** /*out*/) {
  return 0;
}

int32_t ServiceStage::HandleMessage(ESBMessage* message,
                                    IMessageService* sender) {
  if (message != nullptr) Submit(static_cast<HostMessage*>(message), sender);
  return 0;
}

bool ServiceStage::Submit(HostMessage* m, IMessageService* sender,
                          QueuedNotice* queued) {
  using namespace commagent;
  const HostItem* mode_item = m->FindItem(TAG_CALL_MODE);
  if (mode_item == nullptr || !mode_item->HasInt(IDX_CALL_MODE)) {
    if (m->FindItem(TAG_ROUTE) != nullptr) {
      Register(m);
    } else {
      ++counts_.other_released;
      m->Release();
    }
    return false;
  }
  switch (m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE)) {
    case CALL_SYNC:
      ++counts_.sync_requests;
      return Enqueue(m, sender, queued);
    case CALL_ASYNC:
      ++counts_.async_requests;
      return Enqueue(m, sender, queued);
    case CALL_ONEWAY: {
      MutexLock guard(&mutex_);
      CheckRoute(m);
    }
      ++counts_.oneway_consumed;
      m->Release();
      return false;
    default: {
      MutexLock guard(&mutex_);
      CheckRoute(m);
    }
      ++counts_.other_released;
      m->Release();
      return false;
  }
}

void ServiceStage::Register(HostMessage* message) {
  using namespace commagent;
  const std::string name = message->TextAt(TAG_ROUTE, IDX_ROUTE_NAME);
  const std::string key = message->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY);
  message->Release();
  {
    MutexLock guard(&mutex_);
    name_ = name;
    key_ = key;
  }
  ++counts_.registrations;
  if (options_.report != nullptr) {
    std::fprintf(options_.report,
                 "service stage: registration from \"%s\", server key \"%s\"\n",
                 Printable(name).c_str(), Printable(key).c_str());
    std::fflush(options_.report);
  }
}

void ServiceStage::CheckRoute(const HostMessage* request) {
  using namespace commagent;
  if (counts_.registrations.load() == 0) return;
  const HostItem* route = request->FindItem(TAG_ROUTE);
  // A mismatch is only counted, once even if both texts differ, and the request goes on as usual.
  if (!SameText(route, IDX_ROUTE_NAME, name_) ||
      !SameText(route, IDX_ROUTE_SVRKEY, key_)) {
    ++counts_.route_mismatches;
  }
}

ServiceStage::Fate ServiceStage::NextFate() {
  // Both credits grow on every request, so each share holds over the whole
  // run; when both come due at once the late pick waits for the next one.
  const bool drop = drop_.Pick();
  late_.Earn();
  if (drop) return Fate::kDrop;
  return late_.TakeIfDue() ? Fate::kLate : Fate::kAnswer;
}

bool ServiceStage::NextIsType3() { return type3_.Pick(); }

bool ServiceStage::Enqueue(HostMessage* request, IMessageService* sender,
                           QueuedNotice* queued) {
  if (sender == nullptr) {
    {
      MutexLock guard(&mutex_);
      CheckRoute(request);
    }
    ++counts_.discarded;
    request->Release();
    return false;
  }
  // The caller's remaining time runs from here: the time on the way is
  // not seen (the two clocks are not compared).
  Pool::Clock::time_point deadline = Pool::Clock::time_point::max();
  const HostItem* limit = request->FindItem(commagent::TAG_DEADLINE);
  if (limit != nullptr && limit->HasInt(commagent::IDX_DEADLINE_MS)) {
    const int32_t ms = request->IntAt(commagent::TAG_DEADLINE,
                                      commagent::IDX_DEADLINE_MS);
    if (ms <= 0) {
      {
        MutexLock guard(&mutex_);
        CheckRoute(request);
      }
      ++counts_.expired_on_arrival;
      request->Release();
      return false;
    }
    deadline = Pool::Clock::now() + std::chrono::milliseconds(ms);
  }
  Fate fate;
  int32_t type = commagent::PACKET_ANSWER;
  Pool::Clock::duration delay{};
  bool inline_answer = false;
  bool stopping;
  {
    // One hold of the mutex per request: the route check and the draws.
    MutexLock guard(&mutex_);
    CheckRoute(request);
    stopping = stopping_;
    fate = stopping ? Fate::kDrop : NextFate();
    if (fate != Fate::kDrop) {
      if (fate == Fate::kLate) {
        delay = std::chrono::milliseconds(options_.late_delay_ms);
      } else {
        int64_t us = options_.delay_us;
        if (options_.jitter_us > 0) {
          us += static_cast<int64_t>(rng_() % (options_.jitter_us + 1ULL));
        }
        delay = std::chrono::microseconds(us);
      }
      if (NextIsType3()) type = commagent::PACKET_ANSWER_ALT;
      if (fate == Fate::kAnswer && options_.answer_inline &&
          options_.delay_us == 0 && options_.jitter_us == 0) {
        inline_answer = true;
        // Counted, so that Drain and Stop wait for it like a pool's job.
        ++inline_running_;
      }
    }
  }
  if (stopping) {
    // Stopping: the request is not taken.
    ++counts_.discarded;
    request->Release();
    return false;
  }
  if (fate == Fate::kDrop) {
    ++counts_.dropped;
    request->Release();
    return false;
  }
  // A late answer by design is made whatever its deadline.
  if (fate == Fate::kLate) deadline = Pool::Clock::time_point::max();
  if (inline_answer) {
    Answer(Job{request, sender, type, deadline}, false);
    MutexLock guard(&mutex_);
    if (--inline_running_ == 0) inline_idle_.notify_all();
    return true;
  }
  if (queued != nullptr) queued->OnQueued();
  switch (pool_.Push(Pool::Clock::now() + delay,
                     Job{request, sender, type, deadline})) {
    case Pool::PushResult::kQueued:
      break;
    case Pool::PushResult::kFull:
      // queue_max requests wait already: this one is refused unanswered.
      ++counts_.queue_full;
      request->Release();
      return false;
    case Pool::PushResult::kStopped:
      // Stopping: the request is not taken.
      ++counts_.discarded;
      request->Release();
      return false;
  }
  if (fate == Fate::kLate) ++counts_.late;
  return true;
}

void ServiceStage::Answer(const Job& job, bool queued) {
  using namespace commagent;
  HostMessage* request = job.request;
  // Before any work: a caller that has given up gets nothing.
  const bool expired = queued && Pool::Clock::now() >= job.deadline;
  HostMessage* answer = expired ? nullptr : factory_->NewMessage();
  if (answer == nullptr) {
    ++(expired ? counts_.expired_in_queue : counts_.answer_failures);
    const int32_t packet_id = request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
    request->Release();
    if (queued && unanswered_) unanswered_(job.reply_to, packet_id);
    return;
  }
  answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, job.packet_type);
  answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID,
                   request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID));
  answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE,
                   request->IntAt(TAG_CALL_MODE, IDX_CALL_MODE));
  // Echo the payload: every field that is not one of the pipe's own.
  for (int i = 0; i < request->item_count(); ++i) {
    const int32_t tag = request->tag_at(i);
    if (tag == TAG_PACKET_TYPE || tag == TAG_PACKET_ID ||
        tag == TAG_CALL_MODE || tag == TAG_ROUTE || tag == TAG_DEADLINE) {
      continue;
    }
    const HostItem& from = request->item_at(i);
    ESBItem* to = answer->GetItem(tag);
    for (int index = 0; index < HostItem::kMaxIndex; ++index) {
      const HostItem::Value& v = from.Values()[index];
      if (v.has_int) to->SetInt(v.integer, index);
      if (v.has_text) to->SetString(v.text.c_str(), index);
    }
  }
  request->Release();
  ++counts_.answered;
  job.reply_to->HandleMessage(answer, this);
}

void ServiceStage::Drain() {
  pool_.Drain();
  MutexLock lock(&mutex_);
  while (inline_running_ != 0) lock.Wait(inline_idle_);
}

void ServiceStage::Stop() {
  {
    // From here on no request is answered inline; those answering now
    // finish before Stop returns, so no sender is called after it.
    MutexLock lock(&mutex_);
    stopping_ = true;
    while (inline_running_ != 0) lock.Wait(inline_idle_);
  }
  for (const Job& job : pool_.Stop()) {
    ++counts_.discarded;
    job.request->Release();
  }
}

// The counters are copied without a lock, so while requests are in progress the totals may not add
// up.
ServiceStageCounters ServiceStage::counters() const { return counts_; }

std::string ServiceStage::registered_name() const {
  MutexLock guard(&mutex_);
  return name_;
}

std::string ServiceStage::registered_key() const {
  MutexLock guard(&mutex_);
  return key_;
}

}  // namespace kvxhost
