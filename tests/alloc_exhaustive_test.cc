// Every allocation fails once. Each operation of the plug-in that allocates
// is run once per allocation it makes, run n with exactly its n-th
// allocation failing, until a run reaches no n-th allocation. Every failing
// run must report failure the way the operation promises, free what it had
// made (counted here per thread; LeakSanitizer checks again at exit in the
// ASan build), leave the object usable, and succeed when retried.
//
// The doubles used inside a swept run (QuietPipe, QuietLog) allocate
// nothing, so that every allocation counted is the plug-in's own.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commagent/message_fields.h"
#include "commagent/plugin_info.h"
#include "manage/comm_agent_mgr.h"
#include "messaging/comm_agent.h"
#include "messaging/pending_call_table.h"
#include "objects/message.h"
#include "objects/services.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "plugin/comm_agent_ioc.h"
#include "support/alloc_hooks.h"
#include "support/doubles.h"
#include "support/plugin_library.h"

namespace kvxtest {
namespace {

using commagent::CCommAgentImpl;
using commagent::PendingCallTable;
using kvxhost::HostMessage;
using kvxhost::HostMsgFactory;

constexpr int kSweepLimit = 64;

// Runs `op` once per allocation point, as described at the top. Op has:
//   Prepare()      set-up for one run, before arming; not counted;
//   Attempt()      the operation, armed; answers whether it succeeded;
//   CheckFailed()  after a failed run: reported as promised, object usable,
//                  and a retry succeeds;
//   Finish()       after every run.
// Answers the number of allocation points found.
template <typename Op>
int FailEachAllocation(const char* what, Op& op) {
  for (int n = 1; n <= kSweepLimit; ++n) {
    op.Prepare();
    const int64_t live = ThreadLiveAllocations();
    FailNthAllocation(n);
    const bool succeeded = op.Attempt();
    const bool injected = FailureInjected();
    FailNthAllocation(0);
    const int64_t leaked = ThreadLiveAllocations() - live;
    if (!injected) {
      // The operation made fewer than n allocations: the sweep is complete,
      // and this run, with nothing failing, must have succeeded.
      EXPECT_TRUE(succeeded) << what << ": failed with no allocation failing";
      op.Finish();
      std::cout << "[ alloc    ] " << what << ": " << n - 1
                << " allocation points failed\n";
      ::testing::Test::RecordProperty(what, std::to_string(n - 1));
      return n - 1;
    }
    EXPECT_FALSE(succeeded) << what << ": allocation " << n
                            << " failed, yet the operation succeeded";
    EXPECT_EQ(leaked, 0) << what << ": allocation " << n
                         << " failed and blocks were left behind";
    op.CheckFailed();
    op.Finish();
  }
  ADD_FAILURE() << what << ": more than " << kSweepLimit << " allocations";
  return kSweepLimit;
}

// A component that works: a synchronous call answered inside the send comes
// back with its answer, and the manager lists its function. Reached through
// its interfaces only, as a host reaches a component the library made.
void ExpectUsable(IMessageService* component, HostMsgFactory& factory) {
  void* agent_face = nullptr;
  void* mgr_face = nullptr;
  ASSERT_EQ(component->QueryInterface(COMMAGENT_IID_COMMAGENT, &agent_face), 1);
  ASSERT_EQ(component->QueryInterface(COMMAGENT_IID_MANAGER, &mgr_face), 1);
  ICommAgent* agent = static_cast<ICommAgent*>(agent_face);
  IManager* mgr = static_cast<IManager*>(mgr_face);
  QuietPipe pipe(factory);
  pipe.Prime(1);
  pipe.answer_now = true;
  pipe.target = component;
  component->JoinPipe(&pipe);
  ESBMessage* out = nullptr;
  EXPECT_EQ(agent->SynSendRecvMsg(factory.NewMessage(), &out, 0), 0);
  EXPECT_EQ(out, pipe.last_answer);
  if (out != nullptr) out->Release();
  kvxhost::HostRequest request;
  kvxhost::HostReply reply;
  request.Set("function_id", 0);
  EXPECT_EQ(mgr->ProcessRequest(&request, &reply), 0);
  EXPECT_EQ(reply.Rows().size(), 1u);
  component->LeavePipe();
}

// The component's own block, its three faces, the manager's entry for
// "GetFuncList" and that entry's map node, and the two tables.
constexpr int kCreatePoints = 8;
// A new slot (its event is part of it).
constexpr int kSlotPoints = 1;
// A new function entry and its map node; replacing an entry makes only the
// entry.
constexpr int kRegisterPoints = 2;
constexpr int kReplacePoints = 1;

class Creation {
 public:
  typedef IMessageService* (*Maker)();
  explicit Creation(Maker make) : make_(make) {}

  void Prepare() { made_ = nullptr; }
  bool Attempt() {
    made_ = make_();
    return made_ != nullptr;
  }
  void CheckFailed() {
    EXPECT_EQ(made_, nullptr);
    IMessageService* retried = make_();
    ASSERT_NE(retried, nullptr) << "retry after a failed creation";
    ExpectUsable(retried, factory_);
    retried->Release();
  }
  void Finish() {
    if (made_ != nullptr) {
      ExpectUsable(made_, factory_);
      made_->Release();
    }
    EXPECT_EQ(factory_.alive(), 0);
  }

 private:
  Maker make_;
  IMessageService* made_ = nullptr;
  HostMsgFactory factory_;
};

IMessageService* ThroughCore() { return CCommAgentImpl::Create(); }
// The export of the loaded library: its allocations go through this
// program's operator new, so the sweep reaches them too.
IMessageService* ThroughExport() { return Plugin().instance(); }

TEST(AllocExhaustiveTest, ComponentCreationFailsCleanlyAtEveryPoint) {
  const struct {
    const char* what;
    Creation::Maker make;
  } kCases[] = {
      {"CCommAgentImpl::Create", &ThroughCore},
      {"GetCommAgentInstance", &ThroughExport},
  };
  ASSERT_TRUE(Plugin().complete()) << Plugin().error;
  for (const auto& c : kCases) {
    Creation op(c.make);
    EXPECT_GE(FailEachAllocation(c.what, op), kCreatePoints) << c.what;
  }
}

// Every run needs a new slot: the calls begun so far all stay pending.
class SlotGrowth {
 public:
  using Call = PendingCallTable::Call;
  ~SlotGrowth() {
    for (const Call& call : held_) {
      table_.Settle(call, MOSRA2::EVENT_TIMEOUT, nullptr);
    }
  }
  void Prepare() {
    count_ = table_.Count();
    last_id_ = ids_.Last();
    began_ = false;
  }
  bool Attempt() {
    began_ = table_.Begin(&call_);
    return began_;
  }
  void CheckFailed() {
    EXPECT_FALSE(began_);
    EXPECT_EQ(table_.Count(), count_) << "a failed Begin changed the table";
    EXPECT_EQ(ids_.Last(), last_id_) << "a failed Begin drew a packet id";
    Call retried;
    ASSERT_TRUE(table_.Begin(&retried));
    EXPECT_EQ(table_.Count(), count_ + 1);
    EXPECT_EQ(retried.slot->inUse, 1);
    EXPECT_EQ(retried.slot->packetId.load(), last_id_ + 1);
    EXPECT_EQ(retried.slot->event.Wait(0), MOSRA2::EVENT_TIMEOUT);
    EXPECT_EQ(table_.Last(), retried.slot);
    held_.push_back(retried);
  }
  void Finish() {
    if (began_) held_.push_back(call_);
  }

 private:
  commagent::PacketIdCounter ids_;
  PendingCallTable table_{&ids_};
  int32_t count_ = 0;
  int32_t last_id_ = 0;
  bool began_ = false;
  Call call_;
  std::vector<Call> held_;
};

TEST(AllocExhaustiveTest, SlotAcquisitionFailsCleanlyAtEveryPoint) {
  SlotGrowth op;
  EXPECT_GE(FailEachAllocation("PendingCallTable::Begin", op),
            kSlotPoints);
}

// A synchronous call on a new component, whose table has no slot yet. The
// pipe answers inside the send.
class SyncCall {
 public:
  explicit SyncCall(bool with_log) : with_log_(with_log) {}

  void Prepare() {
    component_ = CCommAgentImpl::Create();
    ASSERT_NE(component_, nullptr);
    pipe_ = new QuietPipe(factory_);
    pipe_->Prime(2);
    pipe_->answer_now = true;
    pipe_->target = component_;
    component_->JoinPipe(pipe_);
    log_ = QuietLog();
    if (with_log_) {
      commagent::ComponentTestHooks(component_).IoC()->SetDependSvr(COMMAGENT_SVR_LOG, &log_);
    }
    request_ = factory_.NewMessage();
    out_ = &sentinel_;
  }
  bool Attempt() {
    rc_ = commagent::ComponentTestHooks(component_).Agent()->SynSendRecvMsg(request_, &out_, 0);
    return rc_ == 0;
  }
  void CheckFailed() {
    EXPECT_EQ(rc_, -1);
    EXPECT_EQ(out_, &sentinel_) << "out written by a failed call";
    EXPECT_EQ(request_->releases(), 1) << "the request is released once";
    EXPECT_EQ(log_.records, with_log_ ? 1 : 0);
    if (with_log_) {
      EXPECT_STREQ(log_.last_text, "CCommAgentImpl::SynSendRecvMsg");
      EXPECT_EQ(log_.last_level, 2);
    }
    EXPECT_EQ(commagent::ComponentTestHooks(component_).PacketIds()->Last(), 0) << "no packet id is used up";
    EXPECT_EQ(commagent::ComponentTestHooks(component_).SyncTable()->Count(), 0);
    EXPECT_EQ(pipe_->calls, 0) << "nothing was sent";
    // Retry on the same component.
    ESBMessage* out = nullptr;
    EXPECT_EQ(commagent::ComponentTestHooks(component_).Agent()->SynSendRecvMsg(factory_.NewMessage(), &out, 0),
              0);
    ASSERT_EQ(out, pipe_->last_answer);
    EXPECT_EQ(static_cast<HostMessage*>(out)->IntAt(commagent::TAG_PACKET_ID, 0),
              1);
    out->Release();
  }
  void Finish() {
    if (rc_ == 0) {
      EXPECT_EQ(out_, pipe_->last_answer);
      out_->Release();
    }
    component_->Release();
    delete pipe_;
    EXPECT_EQ(factory_.double_releases(), 0);
    EXPECT_EQ(factory_.alive(), 0);
  }

 private:
  const bool with_log_;
  HostMsgFactory factory_;
  QuietLog log_;
  QuietPipe* pipe_ = nullptr;
  CCommAgentImpl* component_ = nullptr;
  HostMessage* request_ = nullptr;
  HostMessage sentinel_{nullptr};  // out's value before the call
  ESBMessage* out_ = nullptr;
  int32_t rc_ = 0;
};

TEST(AllocExhaustiveTest, SyncCallNeedingASlotFailsCleanlyAtEveryPoint) {
  const struct {
    const char* what;
    bool with_log;
  } kCases[] = {
      {"SynSendRecvMsg (new slot, log injected)", true},
      {"SynSendRecvMsg (new slot, no log)", false},
  };
  for (const auto& c : kCases) {
    SyncCall op(c.with_log);
    EXPECT_GE(FailEachAllocation(c.what, op), kSlotPoints) << c.what;
  }
}

// Asynchronous sends on one component, none collected: every send needs a
// new slot. At the end each pending call is answered and collected.
class AsyncSend {
 public:
  AsyncSend() : pipe_(factory_) {
    component_ = CCommAgentImpl::Create();
    component_->JoinPipe(&pipe_);
    commagent::ComponentTestHooks(component_).IoC()->SetDependSvr(COMMAGENT_SVR_LOG, &log_);
  }
  ~AsyncSend() {
    for (int32_t id : pending_) {
      HostMessage* answer = factory_.NewMessage();
      answer->SetIntAt(commagent::TAG_PACKET_TYPE, 0, 1);
      answer->SetIntAt(commagent::TAG_PACKET_ID, 0, id);
      answer->SetIntAt(commagent::TAG_CALL_MODE, 3, commagent::CALL_ASYNC);
      component_->HandleMessage(answer, nullptr);
      ESBMessage* out = nullptr;
      EXPECT_EQ(commagent::ComponentTestHooks(component_).Agent()->AsynRecvMsg(id, &out, 0), 0) << id;
      EXPECT_EQ(out, answer);
      if (out != nullptr) out->Release();
    }
    EXPECT_EQ(commagent::ComponentTestHooks(component_).AsyncTable()->Count(),
              static_cast<int32_t>(pending_.size()));
    component_->Release();
    pipe_.ReleaseAll();
    EXPECT_EQ(factory_.double_releases(), 0);
    EXPECT_EQ(factory_.alive(), 0);
  }

  void Prepare() {
    request_ = factory_.NewMessage();
    count_ = commagent::ComponentTestHooks(component_).AsyncTable()->Count();
    last_id_ = commagent::ComponentTestHooks(component_).PacketIds()->Last();
    calls_ = pipe_.calls;
    records_ = log_.records;
  }
  bool Attempt() {
    rc_ = commagent::ComponentTestHooks(component_).Agent()->AsynSendMsg(request_, 0);
    return rc_ > 0;
  }
  void CheckFailed() {
    EXPECT_EQ(rc_, -1);
    EXPECT_EQ(request_->releases(), 1) << "the request is released once";
    EXPECT_EQ(log_.records, records_ + 1);
    EXPECT_STREQ(log_.last_text, "CCommAgentImpl::SynSendRecvMsg");
    EXPECT_EQ(log_.last_level, 2);
    EXPECT_EQ(commagent::ComponentTestHooks(component_).PacketIds()->Last(), last_id_) << "no packet id is used up";
    EXPECT_EQ(commagent::ComponentTestHooks(component_).AsyncTable()->Count(), count_);
    EXPECT_EQ(pipe_.calls, calls_) << "nothing was sent";
    const int32_t id = commagent::ComponentTestHooks(component_).Agent()->AsynSendMsg(factory_.NewMessage(), 0);
    EXPECT_EQ(id, last_id_ + 1);
    EXPECT_EQ(commagent::ComponentTestHooks(component_).AsyncTable()->Count(), count_ + 1);
    if (id > 0) pending_.push_back(id);
  }
  void Finish() {
    if (rc_ > 0) {
      EXPECT_EQ(rc_, last_id_ + 1);
      pending_.push_back(rc_);
    }
  }

 private:
  HostMsgFactory factory_;
  QuietLog log_;
  QuietPipe pipe_;
  CCommAgentImpl* component_ = nullptr;
  HostMessage* request_ = nullptr;
  int32_t count_ = 0;
  int32_t last_id_ = 0;
  int calls_ = 0;
  int records_ = 0;
  int32_t rc_ = 0;
  std::vector<int32_t> pending_;
};

TEST(AllocExhaustiveTest, AsyncSendNeedingASlotFailsCleanlyAtEveryPoint) {
  AsyncSend op;
  EXPECT_GE(FailEachAllocation("AsynSendMsg (new slot)", op), kSlotPoints);
}

int32_t Probe(commagent::CCommAgentMgr*, RequestUnpacker*, ReplyPacker*) {
  return 42;
}
int32_t OtherProbe(commagent::CCommAgentMgr*, RequestUnpacker*, ReplyPacker*) {
  return 43;
}

// RegisterFunction under a new number each run, or, with `replace`, over
// an entry already stored under one number.
class Registration {
 public:
  explicit Registration(bool replace) : replace_(replace) {
    component_ = CCommAgentImpl::Create();
    mgr_ = commagent::ComponentTestHooks(component_).Mgr();
  }
  ~Registration() { component_->Release(); }

  void Prepare() {
    ++run_;
    number_ = replace_ ? 7 : 100 + run_;
    handler_ = run_ % 2 == 0 ? &Probe : &OtherProbe;
    if (replace_ && mgr_->FindFunction(7) == nullptr) {
      ASSERT_EQ(mgr_->RegisterFunction(7, &Probe, "Probe"), 0);
    }
    before_ = mgr_->FindFunction(number_);
    size_ = mgr_->functions().size();
  }
  bool Attempt() {
    rc_ = mgr_->RegisterFunction(number_, handler_, "Probe");
    return rc_ == 0;
  }
  void CheckFailed() {
    EXPECT_EQ(rc_, -1);
    EXPECT_EQ(mgr_->FindFunction(number_), before_) << "the table changed";
    EXPECT_EQ(mgr_->functions().size(), size_);
    EXPECT_NE(mgr_->FindFunction(0), nullptr) << "the list function is kept";
    EXPECT_EQ(mgr_->RegisterFunction(number_, handler_, "Probe"), 0);
    EXPECT_EQ(mgr_->FindFunction(number_), handler_);
    kvxhost::HostRequest request;
    kvxhost::HostReply reply;
    request.Set("function_id", number_);
    EXPECT_EQ(mgr_->ProcessRequest(&request, &reply), handler_ == &Probe ? 42 : 43);
  }
  void Finish() {
    if (rc_ == 0) {
      EXPECT_EQ(mgr_->FindFunction(number_), handler_);
    }
  }

 private:
  const bool replace_;
  CCommAgentImpl* component_ = nullptr;
  commagent::CCommAgentMgr* mgr_ = nullptr;
  int run_ = 0;
  int32_t number_ = 0;
  commagent::FunctionHandler handler_ = nullptr;
  commagent::FunctionHandler before_ = nullptr;
  size_t size_ = 0;
  int32_t rc_ = 0;
};

TEST(AllocExhaustiveTest, FunctionRegistrationFailsCleanlyAtEveryPoint) {
  Registration added(false);
  EXPECT_GE(FailEachAllocation("RegisterFunction (new number)", added),
            kRegisterPoints);
  Registration replaced(true);
  EXPECT_GE(FailEachAllocation("RegisterFunction (replacing)", replaced),
            kReplacePoints);
}

}  // namespace
}  // namespace kvxtest
