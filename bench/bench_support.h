// What every benchmark case is built from: the pipes that answer requests,
// the plug-in reached through its factory function and its interfaces, the
// hand-written correlator it is compared with, and the floor that does no
// correlation at all.
//
// All three sides use the same host message objects from one recycling
// HostMsgFactory and write the same request fields (packet id, call mode, the
// two route texts), and the pipes turn a request into its answer in place
// (packet type 1, packet id and call mode kept). So the figures differ only by
// how an answer is paired with its caller.
#ifndef KVX_BENCH_BENCH_SUPPORT_H_
#define KVX_BENCH_BENCH_SUPPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "commagent/interfaces.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "support/doubles.h"

namespace kvxbench {

// Timeout of every benchmarked wait, in milliseconds: long enough never to
// expire, so no case measures a timeout.
constexpr int32_t kWaitMs = 10000;

// The plug-in's name, stamped into every request by all three sides.
constexpr const char kName[] = "bench";
constexpr const char kSvrKey[] = "";

// Writes the fields the plug-in writes into a request.
void StampRequest(ESBMessage* message, int32_t packet_id, int32_t mode);
using kvxtest::AnswerInPlace;  // packet type 1, the rest kept
int32_t PacketIdOf(ESBMessage* message);
int32_t CallModeOf(ESBMessage* message);

using kvxhost::PipeMember;

// The pipes that answer requests are the test doubles of
// tests/support/doubles.h: InlinePipe answers on the sender's thread,
// ThreadedPipe on a pool of delivering threads, one lane each.
using kvxtest::InlinePipe;
using kvxtest::ThreadedPipe;

// The plug-in, made through the core's factory function (what the library's
// GetCommAgentInstance returns) and used only through its interfaces: IMessageService towards the pipe, ICommAgent for the caller.
using ComponentFactory = IMessageService* (*)();
// The number of slots in the component's asynchronous table.
using AsyncSlotCount = int32_t (*)(IMessageService*);

struct PluginVariant {
  const char* name;
  ComponentFactory make;
  AsyncSlotCount async_slots;
};

// The plug-in as built into this program, named "plugin": the core's
// factory function, with the asynchronous table's slots read through the
// component's test hooks.
const PluginVariant& BuiltPlugin();

class Plugin {
 public:
  explicit Plugin(const PluginVariant& variant);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void Join(IMessageService* pipe) { component_->JoinPipe(pipe); }
  IMessageService* service() { return component_; }
  ICommAgent* agent() { return agent_; }
  int32_t async_slots() { return variant_.async_slots(component_); }

 private:
  const PluginVariant& variant_;
  IMessageService* component_;
  ICommAgent* agent_ = nullptr;
};

// The correlator most people write by hand: a std::mutex-guarded
// std::unordered_map from packet id to std::promise, the caller waiting on
// the promise's std::future with a timeout. Each call makes a map node and a
// promise's shared state. It is the pipe's upstream, like the plug-in.
class Baseline final : public PipeMember {
 public:
  void Join(IMessageService* pipe) { pipe_ = pipe; }

  // Synchronous: 0 with the answer in *out, -1 on timeout.
  int32_t Call(ESBMessage* message, ESBMessage** out, int32_t timeout_ms);
  // Asynchronous: the packet id to collect with.
  int32_t Send(ESBMessage* message);
  int32_t Collect(int32_t packet_id, ESBMessage** out, int32_t timeout_ms);

  // An answer from the pipe.
  int32_t HandleMessage(ESBMessage* answer, IMessageService*) override;

  size_t sync_buckets();
  size_t async_buckets();

 private:
  struct Pending {
    std::promise<ESBMessage*> promise;
    std::future<ESBMessage*> future;
    bool answered = false;
  };
  int32_t NextId();

  IMessageService* pipe_ = nullptr;
  std::atomic<int32_t> last_id_{0};
  std::mutex mutex_;
  std::unordered_map<int32_t, std::promise<ESBMessage*>> sync_;  // mutex_
  std::unordered_map<int32_t, Pending> async_;                   // mutex_
};

// The floor's upstream: answers are left in a per-caller mailbox, chosen by
// the packet id the caller stamped (mailbox index + 1). Taking waits on the
// mailbox's condition variable, the least a second thread can be woken with.
class Mailboxes final : public PipeMember {
 public:
  explicit Mailboxes(int count) : boxes_(count) {}
  int32_t HandleMessage(ESBMessage* answer, IMessageService*) override;
  ESBMessage* Take(int index);

 private:
  struct alignas(64) Box {
    std::mutex mutex;
    std::condition_variable ready;
    ESBMessage* answer = nullptr;  // guarded by mutex
  };
  std::vector<Box> boxes_;
};

// The floor's upstream when the pipe answers on the caller's thread: the
// answers are kept in order, with no lock and no lookup.
class DirectSink final : public PipeMember {
 public:
  int32_t HandleMessage(ESBMessage* answer, IMessageService*) override {
    answers.push_back(answer);
    return 0;
  }
  std::vector<ESBMessage*> answers;
};

// A floor request: the plug-in's stamp, with the mailbox index + 1 as its
// packet id (the floor pairs nothing, so the id need not be unique).
void StampFloor(ESBMessage* message, int32_t mode, int mailbox);

// Makes `n` messages and gives them back, so the recycling factory already
// holds them when the measured part starts.
void Prewarm(kvxhost::HostMsgFactory& factory, int64_t n);

// One synchronous call, one asynchronous send and one collection, on either
// side, so a case can be written once for both.
struct PluginSide {
  ICommAgent* agent;
  int32_t Call(ESBMessage* m, ESBMessage** out) {
    return agent->SynSendRecvMsg(m, out, kWaitMs);
  }
  int32_t Send(ESBMessage* m) { return agent->AsynSendMsg(m, 0); }
  int32_t Collect(int32_t id, ESBMessage** out) {
    return agent->AsynRecvMsg(id, out, kWaitMs);
  }
};

struct BaselineSide {
  Baseline* baseline;
  int32_t Call(ESBMessage* m, ESBMessage** out) {
    return baseline->Call(m, out, kWaitMs);
  }
  int32_t Send(ESBMessage* m) { return baseline->Send(m); }
  int32_t Collect(int32_t id, ESBMessage** out) {
    return baseline->Collect(id, out, kWaitMs);
  }
};

// Every case checks the factory's books once it is done: a lost or doubly
// released message makes the case fail instead of reporting a figure.
void CheckBooks(benchmark::State& state, const kvxhost::HostMsgFactory& f);

}  // namespace kvxbench

#endif  // KVX_BENCH_BENCH_SUPPORT_H_
