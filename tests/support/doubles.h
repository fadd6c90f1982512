// The test doubles of the host, in one place: pipes that stand where the
// host's next pipe stands, a log and a configuration node that record what
// the plug-in asked of them, and helpers that write and read the fields a
// pipe pairs on. Used by the unit tests, the fuzzers, the soak and the
// benchmarks; nothing here depends on a test framework.
//
// Ownership: a pipe double owns every message handed to its HandleMessage,
// as the host's pipe does, and each says below when it releases it. Every
// message comes from a kvxhost::HostMsgFactory, whose books a test checks.
#ifndef KVX_TESTS_SUPPORT_DOUBLES_H_
#define KVX_TESTS_SUPPORT_DOUBLES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commagent/interfaces.h"
#include "commagent/message_fields.h"
#include "host/framework.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "support/wait.h"

namespace kvxtest {

// ---------------------------------------------------------------------------
// Fields a pipe pairs on.

// The value at tag 200 that ties an answer to its request.
constexpr int32_t kTagTie = 200;

// Makes an answer: packet type `type`, packet id and call mode as given, and
// `tie` at tag kTagTie so a test can tell whose answer it is.
kvxhost::HostMessage* MakeAnswer(kvxhost::HostMsgFactory& factory,
                                 int32_t packet_id, int32_t mode,
                                 int32_t type = commagent::PACKET_ANSWER,
                                 int32_t tie = 0);

int32_t PacketIdOf(const kvxhost::HostMessage* m);
int32_t CallModeOf(const kvxhost::HostMessage* m);
int32_t TieOf(const kvxhost::HostMessage* m);

// Turns a request into its own answer: packet type 1, the rest kept.
void AnswerInPlace(ESBMessage* message);

// ---------------------------------------------------------------------------
// Pipes.

// A next pipe whose behaviour the test scripts. With `handler` set, every
// message goes to it (and the handler owns it). Otherwise the pipe keeps
// every message it is given (the factory's books show them as alive until
// ReleaseKept) and returns `answer`. Any number of threads may send at once.
class ScriptedPipe final : public kvxhost::PipeMember {
 public:
  using Handler = std::function<int32_t(ESBMessage*, IMessageService*)>;

  explicit ScriptedPipe(const char* name = "scripted") : name_(name) {}

  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override;
  const char* GetName() override { return name_; }

  // Messages kept by the default behaviour, in order of arrival.
  std::vector<kvxhost::HostMessage*> kept();
  // Blocks until the default behaviour has kept at least `n` messages, or
  // `limit` has passed; returns whether they came. The hand-off for a thread
  // that answers a message the pipe was given.
  bool WaitForKept(size_t n, std::chrono::milliseconds limit = kWaitLimit);
  // Releases every kept message once.
  void ReleaseKept();
  int calls() const { return calls_.load(); }
  IMessageService* last_sender() const { return last_sender_.load(); }

  // Set before the first message.
  Handler handler;
  int32_t answer = 0;

 private:
  const char* const name_;
  // Atomic: bumped by every sending thread.
  std::atomic<int> calls_{0};
  std::atomic<IMessageService*> last_sender_{nullptr};
  Condition kept_changed_;                   // announces kept_ growing
  std::vector<kvxhost::HostMessage*> kept_;  // guarded by kept_changed_
};

// A next pipe that allocates nothing while it runs, for sweeps that count
// every allocation as the plug-in's own. It keeps every message it is given,
// in storage reserved beforehand, and with `answer_now` answers a request at
// once, on the sender's thread, to `target`, with an answer made beforehand
// by Prime. Releases what it kept at ReleaseAll and when it ends.
// Single-threaded.
class QuietPipe final : public kvxhost::PipeMember {
 public:
  static constexpr size_t kCapacity = 256;

  explicit QuietPipe(kvxhost::HostMsgFactory& factory);
  ~QuietPipe();

  void Prime(int count);
  void ReleaseAll();

  int32_t HandleMessage(ESBMessage* message, IMessageService*) override;
  const char* GetName() override { return "quiet"; }

  bool answer_now = false;
  IMessageService* target = nullptr;
  kvxhost::HostMessage* last_answer = nullptr;
  int calls = 0;

 private:
  kvxhost::HostMsgFactory& factory_;
  std::vector<kvxhost::HostMessage*> kept_;
  std::vector<kvxhost::HostMessage*> answers_;
};

// A next pipe that answers every request on the sender's own thread, inside
// HandleMessage, by turning it into its answer in place and handing it to
// `upstream`. While holding, it keeps requests unanswered instead (the calls
// stay pending) until AnswerHeld. Single-threaded.
class InlinePipe final : public kvxhost::PipeMember {
 public:
  int32_t HandleMessage(ESBMessage* message, IMessageService*) override;

  // Keeps the next requests; `expected` sizes the store beforehand so that
  // keeping allocates nothing.
  void Hold(size_t expected);
  // Stops keeping; the kept requests stay kept.
  void StopHolding() { holding_ = false; }
  // Answers every kept request, in the order they came.
  void AnswerHeld();
  // Releases every kept request unanswered.
  void ReleaseHeld();

  IMessageService* upstream = nullptr;

 private:
  bool holding_ = false;
  std::vector<ESBMessage*> held_;
};

// A next pipe served by a pool of delivering threads: HandleMessage queues
// the request and returns; a delivering thread turns it into its answer in
// place and hands it to `upstream`. Each delivering thread has its own lane
// (a fixed ring with its own lock and condition variable), and requests are
// dealt to the lanes in turn, so the pool itself is not one lock that every
// caller and deliverer queues on. Queueing allocates nothing. Requires: no
// request is left queued when the pipe ends.
class ThreadedPipe final : public kvxhost::PipeMember {
 public:
  ThreadedPipe(IMessageService* upstream, int deliverers);
  ~ThreadedPipe();
  ThreadedPipe(const ThreadedPipe&) = delete;
  ThreadedPipe& operator=(const ThreadedPipe&) = delete;

  int32_t HandleMessage(ESBMessage* message, IMessageService*) override;

 private:
  static constexpr size_t kRing = 256;  // more than callers in flight
  struct Lane {
    std::mutex mutex;
    std::condition_variable ready;
    ESBMessage* ring[kRing] = {};  // guarded by mutex
    size_t head = 0;               // guarded by mutex
    size_t size = 0;               // guarded by mutex
    bool stop = false;             // guarded by mutex
  };
  void Deliver(Lane* lane);

  IMessageService* const upstream_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> next_lane_{0};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Host services that record.

// A log service that allocates nothing: it keeps the count and the last
// record. Single-threaded.
class QuietLog final : public LogService {
 public:
  int32_t WriteLog(const char* text, int32_t level) override;
  int records = 0;
  char last_text[64] = {};
  int32_t last_level = 0;
};

// A configuration node held in memory. Records every call made on it, in
// order, as "AddRef", "GetChild:<name>", "GetAttr:<name>". Single-threaded.
class RecordingConfigNode final : public ConfigObject {
 public:
  RecordingConfigNode() = default;
  int32_t AddRef() override;
  ConfigObject* GetChild(const char* name) override;
  const char* GetAttrValue(const char* name) override;

  // Building the tree. The node owns its children.
  RecordingConfigNode* AddChild(const std::string& name);
  void SetAttr(const std::string& name, const std::string& value);

  int32_t add_refs() const { return add_refs_; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  int32_t add_refs_ = 0;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> attrs_;
  std::vector<std::pair<std::string, std::unique_ptr<RecordingConfigNode>>>
      children_;
};

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_DOUBLES_H_
