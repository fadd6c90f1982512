// The service stage: what it answers, what it drops, and that every request
// it is given is released exactly once, also at Stop.
#include "stage/service_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

#include "support/fixtures.h"

namespace {

using commagent::CALL_ASYNC;
using commagent::CALL_ONEWAY;
using commagent::CALL_SYNC;
using kvxhost::HostMessage;
using kvxhost::ServiceStage;
using kvxhost::ServiceStageOptions;

// Fixture that pairs a message factory with a scripted pipe, so each test can push requests into a
// stage and then settle the books. A test builds its own stage, feeds it through HandleMessage and
// reads counters and kept answers. The stage is a local of the test body, so it is already
// destroyed when TearDown counts what is still alive.
class ServiceStageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Kept answers come from the same factory, so they must go back before alive() is checked;
    // otherwise every answered request would look like a leak.
    pipe.ReleaseKept();
    EXPECT_EQ(factory.double_releases(), 0);
    EXPECT_EQ(factory.alive(), 0) << "messages leaked";
  }

  static ServiceStageOptions Quick() {
    ServiceStageOptions o;
    // Two workers mean answers may reach the pipe in any order, so tests must not rely on arrival
    // order.
    o.workers = 2;
    o.delay_us = 0;
    o.jitter_us = 0;
    o.report = nullptr;
    return o;
  }

  // A request as the agent sends it, with payload tag 200 = `tie`.
  HostMessage* Request(int32_t packet_id, int32_t mode, int32_t tie) {
    HostMessage* m = factory.NewMessage();
    m->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID, packet_id);
    m->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE, mode);
    m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME, "agent");
    m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY, "s#1");
    m->SetIntAt(200, 0, tie);
    m->SetTextAt(201, 1, "note");
    return m;
  }

  // Declared before pipe, so it is destroyed after it and outlives the holder of its messages.
  kvxhost::HostMsgFactory factory;
  kvxtest::ScriptedPipe pipe;  // stands for the component: keeps answers
};

TEST_F(ServiceStageTest, AnswersEchoIdModeAndPayloadAndConsumeOneWay) {
  ServiceStageOptions o = Quick();
  o.type3_percent = 50;
  ServiceStage stage(&factory, o);
  for (int32_t i = 1; i <= 6; ++i) {
    // Odd ids go out as sync and even ones as async, three of each; the tie is 100 plus the id, so
    // id 4 must come back with 104.
    stage.HandleMessage(Request(i, i % 2 ? CALL_SYNC : CALL_ASYNC, 100 + i),
                        &pipe);
  }
  stage.HandleMessage(Request(0, CALL_ONEWAY, 7), &pipe);
  // Answers are made on worker threads; without this wait the kept list and the counters could be
  // read too early.
  stage.Drain();

  const std::vector<HostMessage*> answers = pipe.kept();
  ASSERT_EQ(answers.size(), 6u);
  std::set<int32_t> ids;
  int type3 = 0;
  for (HostMessage* a : answers) {
    const int32_t id = kvxtest::PacketIdOf(a);
    ids.insert(id);
    EXPECT_EQ(kvxtest::CallModeOf(a), id % 2 ? CALL_SYNC : CALL_ASYNC);
    EXPECT_EQ(a->IntAt(200, 0), 100 + id);
    EXPECT_EQ(a->TextAt(201, 1), "note");
    EXPECT_EQ(a->FindItem(commagent::TAG_ROUTE), nullptr);
    const int32_t type =
        a->IntAt(commagent::TAG_PACKET_TYPE, commagent::IDX_PACKET_TYPE);
    EXPECT_TRUE(type == 1 || type == 3) << type;
    type3 += type == 3;
  }
  // Together with the size check above, this rules out an id answered twice while another is
  // missing.
  EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 3, 4, 5, 6}));
  // 50% of the 6 answers.
  EXPECT_EQ(type3, 3);
  EXPECT_EQ(pipe.last_sender(), &stage);
  const kvxhost::ServiceStageCounters c = stage.counters();
  EXPECT_EQ(c.sync_requests, 3);
  EXPECT_EQ(c.async_requests, 3);
  EXPECT_EQ(c.oneway_consumed, 1);
  EXPECT_EQ(c.answered, 6);
  // The 6 answers are alive with the pipe; every request is released.
  EXPECT_EQ(factory.alive(), 6);
}

TEST_F(ServiceStageTest, SharesAreSpreadExactly) {
  ServiceStageOptions o = Quick();
  o.drop_percent = 25;
  o.late_percent = 20;
  o.late_delay_ms = 0;  // "late" answers come at once: only the count matters
  ServiceStage stage(&factory, o);
  for (int32_t i = 1; i <= 16; ++i) {
    stage.HandleMessage(Request(i, CALL_SYNC, i), &pipe);
  }
  stage.Drain();
  const kvxhost::ServiceStageCounters c = stage.counters();
  // 25% of 16 requests is 4 dropped, which leaves 12 answered. 20% of 16 is 3.2, and 3 are
  // expected late; late ones are still answered, so they are among the 12.
  EXPECT_EQ(c.dropped, 4);
  EXPECT_EQ(c.late, 3);
  EXPECT_EQ(c.answered, 12);
  EXPECT_EQ(pipe.kept().size(), 12u);
}

TEST_F(ServiceStageTest, StopReleasesQueuedRequestsUnanswered) {
  ServiceStageOptions o = Quick();
  o.late_percent = 100;
  o.late_delay_ms = 600000;  // never due while the test runs
  ServiceStage stage(&factory, o);
  for (int32_t i = 1; i <= 3; ++i) {
    stage.HandleMessage(Request(i, CALL_ASYNC, i), &pipe);
  }
  EXPECT_EQ(factory.alive(), 3);  // queued, owned by the stage
  stage.Stop();
  EXPECT_EQ(stage.counters().discarded, 3);
  EXPECT_EQ(factory.alive(), 0);
  // After Stop a request is released at once.
  stage.HandleMessage(Request(4, CALL_SYNC, 4), &pipe);
  // The counter is cumulative: three from Stop plus this one.
  EXPECT_EQ(stage.counters().discarded, 4);
  EXPECT_TRUE(pipe.kept().empty());
}

// Answers made at once run on the submitting threads, outside the stage's
// lock: Stop still returns only once none is being made, so no sender is
// called after it. A slow sender widens the window each answer is made in.
class SlowSender final : public kvxhost::PipeMember {
 public:
  int32_t HandleMessage(ESBMessage* message, IMessageService*) override {
    running_.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (message != nullptr) message->Release();
    answered_.fetch_add(1);
    running_.fetch_sub(1);
    return 0;
  }
  const char* GetName() override { return "slow-sender"; }
  int answered() const { return answered_.load(); }
  int running() const { return running_.load(); }

 private:
  std::atomic<int> answered_{0};
  std::atomic<int> running_{0};
};

TEST_F(ServiceStageTest, StopWaitsForAnswersMadeAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ServiceStage stage(&factory, Quick());
    SlowSender sender;
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int32_t i = 1; go.load(); ++i) {
          stage.Submit(Request(i, CALL_ASYNC, t), &sender);
        }
      });
    }
    while (sender.answered() < 2 * kThreads) std::this_thread::yield();
    stage.Stop();
    // Nothing answers after Stop, so nothing may be answering now.
    EXPECT_EQ(sender.running(), 0);
    const int answered = sender.answered();
    go.store(false);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(sender.answered(), answered);
  }
}

// Each request's deadline (tag 62) runs from its arrival. A request still
// waiting for a worker when it passes is skipped before any work: no
// answer, released, counted, and its sender told through the unanswered
// notice (whose books would otherwise wait for an answer forever). One
// with no time left is skipped at once, Submit saying no answer will come.
// A request with time enough, or with no deadline, is answered, and its
// answer does not carry the deadline; a late answer by design is still
// made late.
TEST_F(ServiceStageTest, ARequestPastItsDeadlineIsSkippedAndCounted) {
  ServiceStageOptions o = Quick();
  o.delay_us = 40000;  // each request waits 40 ms for its worker
  ServiceStage stage(&factory, o);
  std::vector<int32_t> unanswered;
  std::mutex unanswered_mutex;
  stage.set_unanswered([&](IMessageService* sender, int32_t packet_id) {
    EXPECT_EQ(sender, &pipe);
    std::lock_guard<std::mutex> guard(unanswered_mutex);
    unanswered.push_back(packet_id);
  });
  struct Case {
    int32_t packet_id;
    int deadline_ms;  // -1: none
    bool submitted;   // Submit's answer
    bool answered;
  };
  const Case cases[] = {
      {1, 5, true, false},     // passes while it waits
      {2, 10000, true, true},  // time enough
      {3, -1, true, true},     // no deadline: answered as ever
      {4, 0, false, false},    // no time left on arrival
      {5, -7, false, false},
  };
  for (const Case& c : cases) {
    HostMessage* m = Request(c.packet_id, CALL_SYNC, c.packet_id);
    if (c.deadline_ms != -1) {
      m->SetIntAt(commagent::TAG_DEADLINE, commagent::IDX_DEADLINE_MS,
                  c.deadline_ms);
    }
    EXPECT_EQ(stage.Submit(m, &pipe), c.submitted) << c.packet_id;
  }
  stage.Drain();
  std::set<int32_t> answered;
  for (HostMessage* a : pipe.kept()) {
    answered.insert(kvxtest::PacketIdOf(a));
    EXPECT_EQ(a->FindItem(commagent::TAG_DEADLINE), nullptr);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(answered.count(c.packet_id), c.answered ? 1u : 0u) << c.packet_id;
  }
  const kvxhost::ServiceStageCounters n = stage.counters();
  EXPECT_EQ(n.expired_in_queue, 1);
  EXPECT_EQ(n.expired_on_arrival, 2);
  EXPECT_EQ(n.answered, 2);
  EXPECT_EQ(unanswered, std::vector<int32_t>{1});

  ServiceStageOptions late = Quick();
  late.late_percent = 100;
  late.late_delay_ms = 30;
  ServiceStage slow(&factory, late);
  HostMessage* m = Request(9, CALL_ASYNC, 9);
  m->SetIntAt(commagent::TAG_DEADLINE, commagent::IDX_DEADLINE_MS, 1);
  EXPECT_TRUE(slow.Submit(m, &pipe));
  slow.Drain();
  EXPECT_EQ(slow.counters().late, 1);
  EXPECT_EQ(slow.counters().expired_in_queue, 0);
  EXPECT_EQ(pipe.kept().size(), 3u);
}

TEST_F(ServiceStageTest, RegistrationIsRecordedAndRoutesChecked) {
  ServiceStage stage(&factory, Quick());
  HostMessage* reg = factory.NewMessage();
  reg->Prepare(2, 2);
  reg->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME, "agent");
  reg->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY, "s#1");
  stage.HandleMessage(reg, &pipe);
  EXPECT_EQ(stage.registered_name(), "agent");
  EXPECT_EQ(stage.registered_key(), "s#1");

  HostMessage* stranger = Request(1, CALL_ONEWAY, 1);
  // Overwrites the "s#1" that Request wrote, so only this message differs from the registered key;
  // the next one matches and must not count.
  stranger->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY, "x#9");
  stage.HandleMessage(stranger, &pipe);
  stage.HandleMessage(Request(2, CALL_ONEWAY, 2), &pipe);
  // Read without Drain: the test relies on registrations and one-way requests being counted and
  // released before HandleMessage returns.
  const kvxhost::ServiceStageCounters c = stage.counters();
  EXPECT_EQ(c.registrations, 1);
  EXPECT_EQ(c.route_mismatches, 1);
  EXPECT_EQ(factory.alive(), 0);
}

}  // namespace
