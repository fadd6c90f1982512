// The transport pipe against a service server in the same process, over
// loopback TCP: ownership of requests and answers, and the pipe after Stop.
#include "transport/zmq/zmq_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/zmq/zmq_service.h"
#include "support/fixtures.h"
#include "support/wait.h"
#include "support/transport_rig.h"

namespace {

using kvxhost::HostMessage;

class ZmqPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvxhost::ZmqServiceOptions so;
    so.endpoint = "tcp://127.0.0.1:*";
    so.stage.workers = 1;
    so.stage.delay_us = 0;
    so.stage.jitter_us = 0;
    so.stage.report = nullptr;
    server_ = std::make_unique<kvxhost::ZmqService>(&service_factory_, so);
    std::string bound, error;
    ASSERT_TRUE(server_->Open(&bound, &error)) << error;
    kvxhost::ZmqPipeOptions to;
    to.endpoint = bound;
    pipe_ = std::make_unique<kvxhost::ZmqPipe>(&factory_, to, nullptr);
    ASSERT_TRUE(pipe_->Open(&error)) << error;
    ASSERT_TRUE(pipe_->WaitConnected(5000));
  }

  void TearDown() override {
    pipe_->Stop();
    server_->Stop();
    upstream_.ReleaseKept();
    for (auto* f : {&factory_, &service_factory_}) {
      EXPECT_EQ(f->alive(), 0);
      EXPECT_EQ(f->double_releases(), 0);
    }
  }

  HostMessage* Request(int32_t packet_id, int32_t mode, const char* note) {
    HostMessage* m = factory_.NewMessage();
    m->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID, packet_id);
    m->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE, mode);
    m->SetTextAt(kvxtest::kTagTie, 1, note);
    return m;
  }

  // Not recycled: a released message stays readable for its release count.
  kvxhost::HostMsgFactory factory_;
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  kvxtest::ScriptedPipe upstream_;  // stands for the component
  std::unique_ptr<kvxhost::ZmqService> server_;
  std::unique_ptr<kvxhost::ZmqPipe> pipe_;
};

// The agent takes a one-way request (its send answers 0) whatever becomes of
// the frame, so the pipe counts the one-way frames it could not deliver:
// here, those sent after the service went away, which the socket drops.
TEST_F(ZmqPipeTest, OneWayFramesTheSocketDropsAreCounted) {
  server_->Stop();
  kvxtest::WaitUntil([&] { return pipe_->counters().disconnects != 0; });
  ASSERT_EQ(pipe_->counters().disconnects, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY, "o"),
                                   &upstream_),
              0);
  }
  for (int i = 1; i <= 2; ++i) {
    pipe_->HandleMessage(Request(i, commagent::CALL_SYNC, "s"), &upstream_);
  }
  kvxtest::WaitUntil(
      [&] { return pipe_->counters().socket.would_block >= 5; });
  const kvxhost::ZmqPipeCounters c = pipe_->counters();
  EXPECT_EQ(c.socket.would_block, 5);
  EXPECT_EQ(c.oneway_undelivered, 3) << "only the one-way frames";

  pipe_->Stop();
  pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY, "after"),
                       &upstream_);
  EXPECT_EQ(pipe_->counters().oneway_undelivered, 4) << "refused after stop";
}

}  // namespace

namespace {

// Pipes and servers made per case: several services, a slow service, no
// service at all.
class TransportRoutesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pipe_) pipe_->Stop();
    for (auto& s : servers_) s->Stop();
    upstream_.ReleaseKept();
    for (auto* f : {&factory_, &service_factory_}) {
      EXPECT_EQ(f->alive(), 0);
      EXPECT_EQ(f->double_releases(), 0);
    }
  }

  // A service on a free loopback port whose stage waits `delay_us`.
  std::string Serve(int delay_us) {
    kvxhost::ZmqServiceOptions so;
    so.endpoint = "tcp://127.0.0.1:*";
    so.stage.workers = 1;
    so.stage.delay_us = delay_us;
    so.stage.jitter_us = 0;
    so.stage.report = nullptr;
    servers_.push_back(
        std::make_unique<kvxhost::ZmqService>(&service_factory_, so));
    std::string bound, error;
    EXPECT_TRUE(servers_.back()->Open(&bound, &error)) << error;
    return bound;
  }

  void Connect(const std::string& endpoints, int sync_wait_ms, bool wait,
               int fail_fast = 0, int own_socket_calls = -1) {
    kvxhost::ZmqPipeOptions to;
    to.endpoint = endpoints;
    to.sync_wait_ms = sync_wait_ms;
    to.fail_fast = fail_fast;
    if (own_socket_calls >= 0) to.own_socket_calls = own_socket_calls;
    pipe_ = std::make_unique<kvxhost::ZmqPipe>(&factory_, to, nullptr);
    std::string error;
    ASSERT_TRUE(pipe_->Open(&error)) << error;
    if (wait) {
      ASSERT_TRUE(pipe_->WaitConnected(5000, /*all=*/true));
    }
  }

  // Every call of ids 1..calls got exactly one answer, and nothing else
  // came.
  void ExpectEachAnsweredOnce(int calls) {
    std::vector<int> answers(static_cast<size_t>(calls) + 1, 0);
    for (const HostMessage* a : upstream_.kept()) {
      const int32_t id = kvxtest::PacketIdOf(a);
      ASSERT_TRUE(id >= 1 && id <= calls) << id;
      ++answers[static_cast<size_t>(id)];
    }
    for (int id = 1; id <= calls; ++id) EXPECT_EQ(answers[id], 1) << id;
  }

  HostMessage* Request(int32_t packet_id, int32_t mode) {
    HostMessage* m = factory_.NewMessage();
    m->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID, packet_id);
    m->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE, mode);
    m->SetTextAt(kvxtest::kTagTie, 1, "payload");
    return m;
  }

  kvxhost::HostMsgFactory factory_;
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  kvxtest::ScriptedPipe upstream_;
  std::vector<std::unique_ptr<kvxhost::ZmqService>> servers_;
  std::unique_ptr<kvxhost::ZmqPipe> pipe_;
};

// With no service connected, a request goes nowhere. By default it is
// released and counted, and nothing reaches the component, so its caller
// waits for its timeout: a call returns 0 only with the service's answer.
// With fail_fast, a call that expects an answer gets a host-made one before
// HandleMessage returns; a one-way send is counted either way.
TEST_F(TransportRoutesTest, WithNoServiceARequestIsCountedAndAnsweredOnlyWithFailFast) {
  // Nobody listens at this port: its server stopped before the pipes
  // connect.
  const std::string endpoint = Serve(0);
  servers_.back()->Stop();
  struct Case {
    int32_t id, mode;
    bool expects_answer;
  } cases[] = {{5, commagent::CALL_SYNC, true},
               {6, commagent::CALL_ASYNC, true},
               {0, commagent::CALL_ONEWAY, false}};
  for (const int fail_fast : {0, 1}) {
    SCOPED_TRACE(fail_fast ? "fail_fast" : "default");
    Connect(endpoint, /*sync_wait_ms=*/2, /*wait=*/false, fail_fast);
    upstream_.ReleaseKept();
    size_t answers = 0;
    for (const Case& c : cases) {
      HostMessage* request = Request(c.id, c.mode);
      // Taken, and dropped as a socket with no connected peer drops it.
      EXPECT_EQ(pipe_->HandleMessage(request, &upstream_), 0);
      EXPECT_EQ(request->releases(), 1);
      if (fail_fast && c.expects_answer) ++answers;
      // Made and handed on before HandleMessage returned, or never.
      ASSERT_EQ(upstream_.kept().size(), answers) << c.mode;
      if (!fail_fast || !c.expects_answer) continue;
      const HostMessage* a = upstream_.kept().back();
      EXPECT_TRUE(kvxhost::IsNotDelivered(*a));
      EXPECT_EQ(kvxtest::PacketIdOf(a), c.id);
      EXPECT_EQ(kvxtest::CallModeOf(a), c.mode);
      EXPECT_EQ(
          a->IntAt(commagent::TAG_PACKET_TYPE, commagent::IDX_PACKET_TYPE),
          commagent::PACKET_ANSWER);
      EXPECT_EQ(a->FindItem(kvxtest::kTagTie), nullptr) << "no payload";
    }
    // Nothing arrives later either: a wait for one more, which must run
    // out; its deadline is the quiet period.
    EXPECT_FALSE(
        upstream_.WaitForKept(answers + 1, std::chrono::milliseconds(20)));
    EXPECT_EQ(upstream_.kept().size(), answers);
    const kvxhost::ZmqPipeCounters c = pipe_->counters();
    EXPECT_EQ(c.not_delivered, 3);
    EXPECT_EQ(c.fail_fast_answers, fail_fast ? 2 : 0);
    EXPECT_EQ(c.oneway_undelivered, 1);
    EXPECT_EQ(c.delivered, 0);
    pipe_->Stop();
  }
}

// Also the books: each call counted sent once and its answer received
// once, whichever socket carried them.
TEST_F(TransportRoutesTest, ASyncCallOnItsOwnSocketIsAnsweredBeforeItReturns) {
  Connect(Serve(0), /*sync_wait_ms=*/1000, /*wait=*/true);
  int direct = 0;
  int32_t calls = 0;
  // A new socket's first calls go through the links while it connects.
  for (int32_t id = 1; id <= 50 && direct < 3; ++id) {
    calls = id;
    const int64_t before = pipe_->counters().direct_sync;
    ASSERT_EQ(pipe_->HandleMessage(Request(id, commagent::CALL_SYNC),
                                   &upstream_),
              0);
    if (pipe_->counters().direct_sync == before) {
      ASSERT_TRUE(upstream_.WaitForKept(static_cast<size_t>(id)));
    } else {
      ++direct;
      // Read on this thread and handed on before HandleMessage returned.
      ASSERT_EQ(upstream_.kept().size(), static_cast<size_t>(id));
    }
    EXPECT_EQ(kvxtest::PacketIdOf(upstream_.kept().back()), id);
  }
  ASSERT_EQ(direct, 3);
  const kvxhost::HostBooks b = pipe_->books();
  EXPECT_EQ(b.Own("direct_sync"), direct);
  EXPECT_EQ(b.sync_requests, calls);
  EXPECT_EQ(b.sent, calls);
  EXPECT_EQ(b.delivered, calls);
  EXPECT_EQ(b.frames_received, calls);
}

TEST_F(TransportRoutesTest, AnAnswerLaterThanTheWaitIsDeliveredByTheLentSocket) {
  // 30 ms of delay against 1 ms of waiting on the caller's socket: the
  // answer comes after HandleMessage returned, read by the receiving
  // thread the socket was lent to; the next call takes it back. The last
  // one is still lent at Stop, which hands it back.
  Connect(Serve(30000), /*sync_wait_ms=*/1, /*wait=*/true);
  // At least 4 calls, and on until one has gone on the caller's own socket
  // (a new socket's first calls go through the links while it connects).
  int32_t calls = 0;
  for (int32_t id = 1;
       id <= 50 && (id <= 4 || pipe_->counters().direct_sync == 0); ++id) {
    ASSERT_EQ(pipe_->HandleMessage(Request(id, commagent::CALL_SYNC),
                                   &upstream_),
              0);
    ASSERT_TRUE(upstream_.WaitForKept(static_cast<size_t>(id)));
    EXPECT_EQ(kvxtest::PacketIdOf(upstream_.kept().back()), id);
    calls = id;
  }
  EXPECT_GE(pipe_->counters().direct_sync, 1);
  EXPECT_EQ(pipe_->counters().delivered, calls);
}

// Asynchronous, one-way and synchronous requests of several threads at
// once on their own sockets, to a service slower than a synchronous call's
// wait: answers come while a thread holds its socket (sending, or waiting
// for a synchronous answer), while the link's loop reads it, and after the
// thread has gone. Each call is answered exactly once and the books
// balance, whichever side read the answer.
TEST_F(TransportRoutesTest, CallsOnTheCallersOwnSocketsAreEachAnsweredOnce) {
  Connect(Serve(300), /*sync_wait_ms=*/1, /*wait=*/true, /*fail_fast=*/0,
          /*own_socket_calls=*/1);
  constexpr int kThreads = 4, kPerThread = 60;
  // A thread's socket, made by its first request, connects in its own time
  // (until then its requests go through the link). So each thread first
  // sends one-way probes, 1 ms apart, until one of them goes on its own
  // socket; the threads take turns at it and wait for each other after
  // it, so the only own-socket send while a thread probes is its own.
  std::mutex probing;
  int ready = 0;
  std::condition_variable all_ready;
  std::atomic<int> probes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> turn(probing);
        bool own = false;
        for (int tries = 0; tries < 5000 && !own; ++tries) {
          const int64_t before = pipe_->books().Own("direct_async");
          EXPECT_EQ(pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY),
                                         &upstream_),
                    0);
          ++probes;
          own = pipe_->books().Own("direct_async") > before;
          if (!own) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(own) << "thread " << t << "'s socket never connected";
        ++ready;
        all_ready.notify_all();
        all_ready.wait(turn, [&] { return ready == kThreads; });
      }
      for (int n = 0; n < kPerThread; ++n) {
        const int32_t id = 1 + t * kPerThread + n;
        // Mostly asynchronous; every fifth synchronous, every seventh also
        // a one-way request.
        const int32_t mode =
            n % 5 == 4 ? commagent::CALL_SYNC : commagent::CALL_ASYNC;
        EXPECT_EQ(pipe_->HandleMessage(Request(id, mode), &upstream_), 0);
        if (n % 7 == 0) {
          EXPECT_EQ(pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY),
                                         &upstream_),
                    0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr int kCalls = kThreads * kPerThread;
  constexpr int kOneWay = kThreads * ((kPerThread + 6) / 7);
  ASSERT_TRUE(upstream_.WaitForKept(kCalls));
  EXPECT_FALSE(
      upstream_.WaitForKept(kCalls + 1, std::chrono::milliseconds(20)));
  ExpectEachAnsweredOnce(kCalls);
  const kvxhost::HostBooks b = pipe_->books();
  EXPECT_EQ(b.sent, kCalls + kOneWay + probes.load());
  EXPECT_EQ(b.delivered, kCalls);
  EXPECT_EQ(b.frames_received, kCalls);
  EXPECT_EQ(b.not_delivered, 0);
  // Once its socket had connected, a thread's calls went on it.
  EXPECT_GT(b.Own("direct_async"), kCalls / 2);
  EXPECT_GT(b.Own("direct_sync"), 0);
}

// Calling threads that come and go, two at a time: each pair's threads take
// over the own sockets of the pair before, which have ended, so the sets
// of sockets made are as many as the threads that called at once (not
// every thread that ever called), and the calls on the sockets taken over
// are each answered once.
TEST_F(TransportRoutesTest, ThreadsThatComeAndGoTakeOverTheSocketsOfEndedOnes) {
  Connect(Serve(0), /*sync_wait_ms=*/20, /*wait=*/true, /*fail_fast=*/0,
          /*own_socket_calls=*/1);
  constexpr int kPairs = 4, kPerThread = 20;
  const auto direct = [this] {
    const kvxhost::HostBooks b = pipe_->books();
    return b.Own("direct_async") + b.Own("direct_sync");
  };
  int32_t next_id = 1;
  int64_t direct_before_last = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    if (pair == kPairs - 1) {
      // The sockets made by the first pair have long connected.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      direct_before_last = direct();
    }
    // A pair's threads call at once: neither ends before both have made
    // their first call (which takes a set), or the second would take over
    // the first's set and a later pair would make one anew.
    std::atomic<int> first_calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t, next_id += kPerThread) {
      threads.emplace_back([this, &first_calls, first = next_id] {
        for (int n = 0; n < kPerThread; ++n) {
          const int32_t mode =
              n % 2 == 0 ? commagent::CALL_ASYNC : commagent::CALL_SYNC;
          EXPECT_EQ(pipe_->HandleMessage(Request(first + n, mode), &upstream_),
                    0);
          if (n == 0) {
            first_calls.fetch_add(1);
            EXPECT_TRUE(
                kvxtest::WaitUntil([&] { return first_calls.load() == 2; }));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const int kCalls = next_id - 1;
  ASSERT_TRUE(upstream_.WaitForKept(kCalls));
  ExpectEachAnsweredOnce(kCalls);
  const kvxhost::HostBooks b = pipe_->books();
  EXPECT_EQ(b.Own("caller_socket_sets"), 2);
  EXPECT_EQ(b.delivered, kCalls);
  // The last pair called on sockets connected long before, from its first
  // call on: none of its requests waited for a new socket to connect (a
  // new one's first requests go through the links).
  EXPECT_EQ(direct() - direct_before_last, 2 * kPerThread);
}

// A component that sends its next request from the HandleMessage that
// hands it an answer, on whichever thread that is: the caller's own, while
// it reads answers on the socket it holds, or a receiving thread, while it
// reads a caller's socket as its fallback reader. Neither waits for a
// socket its own thread holds: every chain runs to its end.
TEST_F(TransportRoutesTest, AComponentSendingFromItsAnswersHandlerGoesOn) {
  Connect(Serve(0), /*sync_wait_ms=*/2, /*wait=*/true, /*fail_fast=*/0,
          /*own_socket_calls=*/1);
  constexpr int kChains = 300, kTotal = 900;
  std::atomic<int> answers{0}, sent{0};
  const auto send = [&] {
    const int id = sent.fetch_add(1) + 1;
    if (id > kTotal) return;
    pipe_->HandleMessage(Request(id, commagent::CALL_ASYNC), &upstream_);
  };
  upstream_.handler = [&](ESBMessage* m, IMessageService*) {
    m->Release();
    answers.fetch_add(1);
    send();
    return 0;
  };
  // One chain first, while the caller's socket connects; then the rest,
  // whose first answers come while this thread still sends the others.
  send();
  ASSERT_TRUE(kvxtest::WaitUntil([&] { return answers.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int c = 1; c < kChains; ++c) send();
  EXPECT_TRUE(kvxtest::WaitUntil([&] { return answers.load() >= kTotal; }))
      << answers.load() << " answers: a chain stopped";
  EXPECT_GT(pipe_->counters().direct_async, kChains / 2);
}

TEST_F(TransportRoutesTest, AsynchronousCallsAreSpreadOverTheServicesInTurn) {
  // Through the links' threads, and on the caller's own sockets (one per
  // service).
  for (const int own : {0, 1}) {
    SCOPED_TRACE(own ? "own sockets" : "links");
    const std::string a = Serve(0), b = Serve(0);
    Connect(a + " , " + b, /*sync_wait_ms=*/2, /*wait=*/true, 0, own);
    EXPECT_EQ(pipe_->counters().endpoints, 2);
    for (int32_t id = 1; id <= 10; ++id) {
      ASSERT_EQ(pipe_->HandleMessage(Request(id, commagent::CALL_ASYNC),
                                     &upstream_),
                0);
    }
    ASSERT_TRUE(upstream_.WaitForKept(10));
    EXPECT_EQ(servers_[servers_.size() - 2]->stage().async_requests, 5);
    EXPECT_EQ(servers_.back()->stage().async_requests, 5);
    pipe_->Stop();
    upstream_.ReleaseKept();
  }
}

// The agent over the transport, 8 callers each keeping 1024 asynchronous
// calls in flight over connections that hold a few frames each (and a
// service budget that covers them): the burst
// waits in the transport's backlogs (and holds the callers back) instead of
// being dropped, so every call is answered with its own answer, none is
// not delivered, and every message is released.
class TransportBackpressure : public ::testing::TestWithParam<int> {};

TEST_P(TransportBackpressure, EightCallersOf1024InFlightLoseNothing) {
  kvxtest::RigConfig config;
  // Through the links' threads (0) or on the callers' own sockets (1),
  // whose full connections send through the links' backlogs.
  config.own_socket_calls = GetParam();
  config.send_hwm = 8;
  config.receive_hwm = 4;
  config.send_timeout_ms = 10000;  // far above any stall of a loaded machine
  // The service's budget covers the window: past it requests are refused
  // by design (a host reading slowly, as under a sanitizer, would lose
  // them), and this case is about the transport.
  config.peer_messages = 20000;
  config.total_messages = 40000;
  auto rig = kvxtest::MakeAgentRig(config);
  ASSERT_EQ(rig->error(), "");
  constexpr int kCallers = 8, kWindow = 1024, kCalls = 2 * kWindow;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      ICommAgent* agent = rig->agent();
      std::vector<int32_t> ring(kWindow, 0);
      int sent = 0, got = 0;
      const auto send = [&] {
        const std::string payload =
            std::to_string(c) + "/" + std::to_string(sent);
        ring[sent % kWindow] = agent->AsynSendMsg(rig->NewRequest(payload), 0);
        ++sent;
      };
      while (sent < kWindow) send();
      while (got < kCalls) {
        const int32_t id = ring[got % kWindow];
        ESBMessage* answer = nullptr;
        if (id <= 0 || agent->AsynRecvMsg(id, &answer, 30000) != 0) {
          failed.fetch_add(1);
        } else {
          const std::string expected =
              std::to_string(c) + "/" + std::to_string(got);
          if (static_cast<kvxhost::HostMessage*>(answer)->TextAt(201, 0) !=
              expected) {
            wrong.fetch_add(1);
          }
          answer->Release();
        }
        ++got;
        if (sent < kCalls) send();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rig->NotDelivered(), 0);
  EXPECT_GT(rig->Waited(), 0) << "the window never overflowed a connection";
  kvxtest::WaitUntil([&] { return rig->Alive() == 0; });
  EXPECT_EQ(rig->Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, TransportBackpressure,
                         ::testing::Values(0, 1));

}  // namespace
