/*
 * Implements what the benchmark cases share: stamping and reading request fields, the plug-in
 * wrapper, the hand-written correlator and the floor's mailboxes. In Baseline a call files a
 * promise under a fresh id, stamps that id into the message and sends it; the answer returns
 * through HandleMessage, possibly before the send has returned, and is matched by the id. One
 * mutex guards both maps and is not held during a send or a timed wait. An answer that no caller
 * will take is released, so CheckBooks can expect no message left alive.
 */
#include "bench_support.h"

#include <chrono>
#include <cstdlib>

#include "commagent/message_fields.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"

namespace kvxbench {

using commagent::CALL_ASYNC;
using commagent::CALL_SYNC;

void StampRequest(ESBMessage* message, int32_t packet_id, int32_t mode) {
  message->GetItem(commagent::TAG_PACKET_ID)
      ->SetInt(packet_id, commagent::IDX_PACKET_ID);
  message->GetItem(commagent::TAG_CALL_MODE)
      ->SetInt(mode, commagent::IDX_CALL_MODE);
  message->GetItem(commagent::TAG_ROUTE)
      ->SetString(kName, commagent::IDX_ROUTE_NAME);
  message->GetItem(commagent::TAG_ROUTE)
      ->SetString(kSvrKey, commagent::IDX_ROUTE_SVRKEY);
}

void StampFloor(ESBMessage* message, int32_t mode, int mailbox) {
  StampRequest(message, mailbox + 1, mode);
}

int32_t PacketIdOf(ESBMessage* message) {
  return message->GetItem(commagent::TAG_PACKET_ID)
      ->GetInt(commagent::IDX_PACKET_ID);
}

int32_t CallModeOf(ESBMessage* message) {
  return message->GetItem(commagent::TAG_CALL_MODE)
      ->GetInt(commagent::IDX_CALL_MODE);
}

// Plugin -------------------------------------------------------------------

namespace {

// The core's factory function, as the library's GetCommAgentInstance calls
// it (the exports are the shared library's own).
IMessageService* MakeComponent() { return commagent::CCommAgentImpl::Create(); }

// The downcast holds because BuiltPlugin pairs this function with MakeComponent, whose components
// are CCommAgentImpl objects.
int32_t AsyncSlots(IMessageService* component) {
  return commagent::ComponentTestHooks(
             static_cast<commagent::CCommAgentImpl*>(component))
      .AsyncTable()
      ->Count();
}

}  // namespace

const PluginVariant& BuiltPlugin() {
  static const PluginVariant plugin = {"plugin", &MakeComponent, &AsyncSlots};
  return plugin;
}

Plugin::Plugin(const PluginVariant& variant)
    : variant_(variant), component_(variant.make()) {
  if (component_ == nullptr) std::abort();
  void* face = nullptr;
  if (component_->QueryInterface(COMMAGENT_IID_COMMAGENT, &face) != 1) {
    std::abort();
  }
  agent_ = static_cast<ICommAgent*>(face);
  component_->SetName(kName);
}

Plugin::~Plugin() { component_->Release(); }

// Baseline -----------------------------------------------------------------

int32_t Baseline::NextId() {
  // fetch_add returns the old value, so the first id is 1. Relaxed order is enough: the counter
  // only hands out numbers, and the maps have their own mutex.
  int32_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  return id > 0 ? id : 1;  // a run never wraps; keeps ids positive if it did
}

int32_t Baseline::Call(ESBMessage* message, ESBMessage** out,
                       int32_t timeout_ms) {
  const int32_t id = NextId();
  std::future<ESBMessage*> answer;
  {
    // The promise must be filed before the send, since an inline pipe answers inside it and an
    // answer with an unknown id is released. The lock must be dropped by then too, because
    // HandleMessage takes the same non-recursive mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    answer = sync_[id].get_future();
  }
  StampRequest(message, id, CALL_SYNC);
  pipe_->HandleMessage(message, this);
  if (answer.wait_for(std::chrono::milliseconds(timeout_ms)) ==
      std::future_status::ready) {
    *out = answer.get();
    return 0;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  // After a timeout, the map decides who deals with the answer. If the entry is still there,
  // removing it makes HandleMessage release a late answer.
  auto node = sync_.extract(id);
  hold.unlock();
  if (node.empty()) {
    // The deliverer took the promise first: its answer is on the way.
    answer.get()->Release();
  }
  return -1;
}

int32_t Baseline::Send(ESBMessage* message) {
  const int32_t id = NextId();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Unlike a synchronous entry, this one stays in the map after its answer has come, holding the
    // future until Collect asks for it.
    Pending& pending = async_[id];
    pending.future = pending.promise.get_future();
  }
  StampRequest(message, id, CALL_ASYNC);
  pipe_->HandleMessage(message, this);
  return id;
}

int32_t Baseline::Collect(int32_t packet_id, ESBMessage** out,
                          int32_t timeout_ms) {
  std::future<ESBMessage*> answer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = async_.find(packet_id);
    if (it == async_.end() || !it->second.future.valid()) return -1;
    // Only the future leaves; the entry stays so that an answer arriving during the wait still
    // finds its promise. A second Collect for the same id then fails the valid() test.
    answer = std::move(it->second.future);
  }
  const bool ready = answer.wait_for(std::chrono::milliseconds(timeout_ms)) ==
                     std::future_status::ready;
  std::unique_lock<std::mutex> hold(mutex_);
  auto node = async_.extract(packet_id);
  // An answer may slip in between the end of the wait and this lock. The flag reveals it, and
  // get() below then cannot block, because HandleMessage sets flag and value under the same mutex.
  const bool answered = !node.empty() && node.mapped().answered;
  hold.unlock();
  if (ready || answered) {
    ESBMessage* message = answer.get();
    if (ready) {
      *out = message;
      return 0;
    }
    message->Release();  // came after the wait ended
  }
  return -1;
}

int32_t Baseline::HandleMessage(ESBMessage* answer, IMessageService*) {
  const int32_t id = PacketIdOf(answer);
  const int32_t mode = CallModeOf(answer);
  std::unique_lock<std::mutex> hold(mutex_);
  if (mode == CALL_SYNC) {
    // Extraction makes this thread the promise's only owner, so set_value can run unlocked while a
    // caller that timed out finds the entry gone.
    auto node = sync_.extract(id);
    hold.unlock();
    if (node.empty()) {
      answer->Release();
    } else {
      node.mapped().set_value(answer);
    }
  } else if (mode == CALL_ASYNC) {
    auto it = async_.find(id);
    // Either the call was already collected or given up, or this is a duplicate, and a second
    // set_value on one promise would throw.
    if (it == async_.end() || it->second.answered) {
      hold.unlock();
      answer->Release();
    } else {
      it->second.answered = true;
      // Done under the lock because the promise still lives in the map, where Collect could
      // otherwise extract and destroy it meanwhile.
      it->second.promise.set_value(answer);
    }
  } else {
    hold.unlock();
    answer->Release();
  }
  return 0;
}

size_t Baseline::sync_buckets() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sync_.bucket_count();
}

size_t Baseline::async_buckets() {
  std::lock_guard<std::mutex> hold(mutex_);
  return async_.bucket_count();
}

// Mailboxes ----------------------------------------------------------------

int32_t Mailboxes::HandleMessage(ESBMessage* answer, IMessageService*) {
  // Id 1 selects box 0, so ids must lie between 1 and the number of boxes. A box holds one answer,
  // which must be taken before the next arrives.
  Box& box = boxes_[static_cast<size_t>(PacketIdOf(answer) - 1)];
  {
    std::lock_guard<std::mutex> hold(box.mutex);
    box.answer = answer;
  }
  box.ready.notify_one();
  return 0;
}

ESBMessage* Mailboxes::Take(int index) {
  Box& box = boxes_[static_cast<size_t>(index)];
  std::unique_lock<std::mutex> hold(box.mutex);
  // The predicate covers an answer stored before the wait began as well as spurious wake-ups.
  // There is no timeout.
  box.ready.wait(hold, [&box] { return box.answer != nullptr; });
  ESBMessage* answer = box.answer;
  box.answer = nullptr;
  return answer;
}

void Prewarm(kvxhost::HostMsgFactory& factory, int64_t n) {
  std::vector<ESBMessage*> made;
  made.reserve(static_cast<size_t>(n));
  // All n are held at once before the first is released; releasing each straight away could let
  // the factory hand out the same one again.
  for (int64_t i = 0; i < n; ++i) made.push_back(factory.NewMessage());
  for (ESBMessage* m : made) m->Release();
}

void CheckBooks(benchmark::State& state, const kvxhost::HostMsgFactory& f) {
  if (f.alive() != 0 || f.double_releases() != 0) {
    state.SkipWithError("messages leaked or released twice");
  }
}

}  // namespace kvxbench
