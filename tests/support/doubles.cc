/*
 * Stands in for what surrounds the plug-in in a test: the next pipe that takes its requests, and a
 * log and a configuration node that note what it asked of them. A pipe owns a request from the
 * moment HandleMessage gets it; it keeps it, or hands an answer to its target or upstream service,
 * which owns that answer from then on. The pipes differ in where an answer arises: in the test's
 * script, on the sender's thread, or on a pool of threads.
 */
#include "support/doubles.h"

#include <cstdio>
#include <cstdlib>

namespace kvxtest {

using commagent::IDX_CALL_MODE;
using commagent::IDX_PACKET_ID;
using commagent::IDX_PACKET_TYPE;
using commagent::TAG_CALL_MODE;
using commagent::TAG_PACKET_ID;
using commagent::TAG_PACKET_TYPE;
using kvxhost::HostMessage;

// Fields ----------------------------------------------------------------------

HostMessage* MakeAnswer(kvxhost::HostMsgFactory& factory, int32_t packet_id,
                        int32_t mode, int32_t type, int32_t tie) {
  HostMessage* answer = factory.NewMessage();
  answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, type);
  answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  answer->SetIntAt(kTagTie, 0, tie);
  return answer;
}

int32_t PacketIdOf(const HostMessage* m) {
  return m->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
}
int32_t CallModeOf(const HostMessage* m) {
  return m->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
}
int32_t TieOf(const HostMessage* m) { return m->IntAt(kTagTie, 0); }

void AnswerInPlace(ESBMessage* message) {
  // SetInt takes the value first and the index second, unlike SetIntAt. Only the packet type
  // changes, so packet id and call mode still pair the answer with its call.
  message->GetItem(TAG_PACKET_TYPE)
      ->SetInt(commagent::PACKET_ANSWER, IDX_PACKET_TYPE);
}

// ScriptedPipe ----------------------------------------------------------------

int32_t ScriptedPipe::HandleMessage(ESBMessage* message,
                                    IMessageService* sender) {
  calls_.fetch_add(1);
  last_sender_.store(sender);
  if (handler) return handler(message, sender);
  {
    std::lock_guard<std::mutex> guard(kept_changed_.mutex());
    kept_.push_back(static_cast<HostMessage*>(message));
  }
  kept_changed_.Notify();
  return answer;
}

std::vector<HostMessage*> ScriptedPipe::kept() {
  // The copy is taken under the lock, so a caller can walk it while other threads send. The
  // messages still belong to the pipe.
  std::lock_guard<std::mutex> guard(kept_changed_.mutex());
  return kept_;
}

bool ScriptedPipe::WaitForKept(size_t n, std::chrono::milliseconds limit) {
  return kept_changed_.WaitUntil([&] { return kept_.size() >= n; }, limit);
}

void ScriptedPipe::ReleaseKept() {
  std::lock_guard<std::mutex> guard(kept_changed_.mutex());
  for (HostMessage* m : kept_) m->Release();
  kept_.clear();
}

// QuietPipe -------------------------------------------------------------------

QuietPipe::QuietPipe(kvxhost::HostMsgFactory& factory) : factory_(factory) {
  kept_.reserve(kCapacity);
  answers_.reserve(kCapacity);
}

QuietPipe::~QuietPipe() { ReleaseAll(); }

void QuietPipe::Prime(int count) {
  for (int i = 0; i < count; ++i) answers_.push_back(factory_.NewMessage());
}

void QuietPipe::ReleaseAll() {
  for (HostMessage* m : kept_) m->Release();
  for (HostMessage* m : answers_) m->Release();
  kept_.clear();
  answers_.clear();
}

int32_t QuietPipe::HandleMessage(ESBMessage* message, IMessageService*) {
  ++calls;
  auto* request = static_cast<HostMessage*>(message);
  const int32_t id = request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID);
  const int32_t mode = request->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
  kept_.push_back(request);
  // With no primed answer left the request is only kept: after Prime(2), three requests get two
  // answers.
  if (answer_now && target != nullptr && !answers_.empty()) {
    HostMessage* answer = answers_.back();
    // Taken off the list before the hand-over, because the target then owns it and ReleaseAll
    // would release it a second time.
    answers_.pop_back();
    answer->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE,
                     commagent::PACKET_ANSWER);
    answer->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, id);
    answer->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
    last_answer = answer;
    target->HandleMessage(answer, this);
  }
  return 0;
}

// InlinePipe ------------------------------------------------------------------

int32_t InlinePipe::HandleMessage(ESBMessage* message, IMessageService*) {
  if (holding_) {
    held_.push_back(message);
    return 0;
  }
  AnswerInPlace(message);
  // The request itself goes back as the answer and belongs to upstream from here, so nothing may
  // touch it after this call.
  upstream->HandleMessage(message, this);
  return 0;
}

void InlinePipe::Hold(size_t expected) {
  // reserve takes a total, not an increase: with 3 held and 5 expected it asks for 8.
  held_.reserve(held_.size() + expected);
  holding_ = true;
}

void InlinePipe::AnswerHeld() {
  // The store keeps its capacity: answering frees nothing the memory
  // figures would count.
  for (ESBMessage* m : held_) {
    AnswerInPlace(m);
    upstream->HandleMessage(m, this);
  }
  held_.clear();
}

void InlinePipe::ReleaseHeld() {
  for (ESBMessage* m : held_) m->Release();
  held_.clear();
}

// ThreadedPipe ----------------------------------------------------------------

ThreadedPipe::ThreadedPipe(IMessageService* upstream, int deliverers)
    : upstream_(upstream) {
  for (int i = 0; i < deliverers; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
  }
  for (auto& lane : lanes_) {
    threads_.emplace_back([this, l = lane.get()] { Deliver(l); });
  }
}

ThreadedPipe::~ThreadedPipe() {
  for (auto& lane : lanes_) {
    {
      // Set under the lane's lock, so that the stop cannot fall between a deliverer's check of its
      // condition and its going to sleep.
      std::lock_guard<std::mutex> hold(lane->mutex);
      lane->stop = true;
    }
    lane->ready.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

int32_t ThreadedPipe::HandleMessage(ESBMessage* message, IMessageService*) {
  // With 3 lanes, tickets 0 to 4 go to lanes 0, 1, 2, 0, 1; the modulo needs at least one lane.
  // Relaxed order is enough because the lane's mutex is what publishes the message to the
  // deliverer.
  Lane& lane = *lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) %
                       lanes_.size()];
  {
    std::lock_guard<std::mutex> hold(lane.mutex);
    if (lane.size == kRing) std::abort();  // more callers than the ring allows
    // The free slot lies size places after head, wrapping round: head 254 with 3 queued gives 257
    // % 256 = 1.
    lane.ring[(lane.head + lane.size) % kRing] = message;
    ++lane.size;
  }
  lane.ready.notify_one();
  return 0;
}

void ThreadedPipe::Deliver(Lane* lane) {
  for (;;) {
    ESBMessage* message = nullptr;
    {
      std::unique_lock<std::mutex> hold(lane->mutex);
      lane->ready.wait(hold, [lane] { return lane->stop || lane->size > 0; });
      // Tests size, not stop: a stopped lane still delivers what it has queued before its thread
      // ends.
      if (lane->size == 0) return;
      message = lane->ring[lane->head];
      lane->head = (lane->head + 1) % kRing;
      --lane->size;
    }
    // Done outside the lock, so upstream may send a new request into this same lane from this
    // thread without deadlock.
    AnswerInPlace(message);
    upstream_->HandleMessage(message, this);
  }
}

// QuietLog --------------------------------------------------------------------

int32_t QuietLog::WriteLog(const char* text, int32_t level) {
  ++records;
  std::snprintf(last_text, sizeof(last_text), "%s", text ? text : "");
  last_level = level;
  return 0;
}

// RecordingConfigNode ---------------------------------------------------------

int32_t RecordingConfigNode::AddRef() {
  calls_.push_back("AddRef");
  return ++add_refs_;
}

ConfigObject* RecordingConfigNode::GetChild(const char* name) {
  calls_.push_back(std::string("GetChild:") + (name ? name : ""));
  if (name == nullptr) return nullptr;
  // Of children with the same name, the one added first is found.
  for (auto& child : children_) {
    if (child.first == name) return child.second.get();
  }
  return nullptr;
}

const char* RecordingConfigNode::GetAttrValue(const char* name) {
  calls_.push_back(std::string("GetAttr:") + (name ? name : ""));
  if (name == nullptr) return nullptr;
  auto it = attrs_.find(name);
  // The pointer leads into the map's own string, so it holds only until that attribute is set
  // again or the node ends.
  return it == attrs_.end() ? nullptr : it->second.c_str();
}

RecordingConfigNode* RecordingConfigNode::AddChild(const std::string& name) {
  children_.emplace_back(name, std::make_unique<RecordingConfigNode>());
  return children_.back().second.get();
}

void RecordingConfigNode::SetAttr(const std::string& name,
                                  const std::string& value) {
  attrs_[name] = value;
}

}  // namespace kvxtest
