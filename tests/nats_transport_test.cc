// The NATS transport against a nats-server that each test starts on a free
// loopback port and stops: answers routed to the component that asked
// (packet ids overlapping), no responders, a hostile publisher on the
// host's inbox, the service's drain, NKey authorization and a permission
// refused; and the checks of the settings, which need no server.
#include "transport/nats/nats_pipe.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commagent/message_fields.h"
#include "support/doubles.h"
#include "support/nats_rig.h"
#include "support/nats_server.h"
#include "support/temp_files.h"
#include "support/wait.h"
#include "transport/nats/nats_service.h"
#include "transport/not_delivered.h"
#include "transport/wire_codec.h"

namespace {

using kvxhost::HostMessage;
using kvxhost::NatsOptions;
using kvxtest::NatsServer;
using namespace commagent;

HostMessage* NewRequest(kvxhost::HostMsgFactory& factory, int32_t packet_id,
                        int32_t mode, int32_t tie) {
  HostMessage* m = factory.NewMessage();
  m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, 0);
  m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  m->SetIntAt(kvxtest::kTagTie, 0, tie);
  return m;
}

std::string Frame(kvxhost::HostMsgFactory& factory, int32_t packet_id,
                  int32_t mode, int32_t tie) {
  HostMessage* m = factory.NewMessage();
  m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER);
  m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
  m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
  m->SetIntAt(kvxtest::kTagTie, 0, tie);
  std::string frame;
  EXPECT_EQ(kvxhost::EncodeMessage(*m, &frame), kvxhost::WireStatus::kOk);
  m->Release();
  return frame;
}

class NatsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    options_.servers = server_.url();
    options_.service = "echo";
    options_.inbox = "testhost";
    options_.connect_timeout_ms = 2000;
  }

  void TearDown() override {
    if (pipe_) pipe_->Stop();
    if (service_) service_->Stop();
    for (auto* c : {&a_, &b_}) c->ReleaseKept();
    for (auto* f : {&factory_, &service_factory_}) {
      EXPECT_EQ(f->alive(), 0);
      EXPECT_EQ(f->double_releases(), 0);
    }
  }

  void StartService(int delay_us = 0, int subscriptions = 1) {
    kvxhost::NatsServiceOptions so;
    so.nats = options_;
    so.nats.subscriptions = subscriptions;
    so.stage.workers = 2;
    so.stage.delay_us = delay_us;
    so.stage.jitter_us = 0;
    so.stage.type3_percent = 0;
    so.stage.report = nullptr;
    service_ = std::make_unique<kvxhost::NatsService>(&service_factory_, so);
    std::string error;
    ASSERT_TRUE(service_->Open(&error)) << error;
  }

  void OpenPipe() {
    pipe_ = std::make_unique<kvxhost::NatsPipe>(&factory_, options_, nullptr);
    std::string error;
    ASSERT_TRUE(pipe_->Open(&error)) << error;
  }

  // The pipe's reply subjects up to their call numbers
  // (kvx.inbox.testhost.<token>), learnt as a service learns them: from
  // the reply subject of a request (a sync call of component a_, which
  // stays unanswered), read on the request subject. No service may be
  // started.
  std::string LearnReplyBase() {
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    natsMsg* msg = nullptr;
    std::string reply;
    if (natsConnection_ConnectTo(&nc, server_.url().c_str()) == NATS_OK &&
        natsConnection_SubscribeSync(&sub, nc, "kvx.req.echo") == NATS_OK &&
        natsConnection_FlushTimeout(nc, 2000) == NATS_OK) {
      EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, 1, CALL_SYNC, 0), &a_), 0);
      if (natsSubscription_NextMsg(&msg, sub, 5000) == NATS_OK) {
        reply = natsMsg_GetReply(msg) != nullptr ? natsMsg_GetReply(msg) : "";
        natsMsg_Destroy(msg);
      }
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    // Drop .<component>.<id>.<mode>.
    for (int i = 0; i < 3 && !reply.empty(); ++i) {
      reply.erase(reply.rfind('.') == std::string::npos ? 0 : reply.rfind('.'));
    }
    EXPECT_EQ(reply.size(), std::string("kvx.inbox.testhost.").size() +
                                kvxhost::kReplyTokenSize)
        << reply;
    return reply;
  }

  NatsServer server_;
  NatsOptions options_;
  kvxhost::HostMsgFactory factory_;
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  kvxtest::ScriptedPipe a_{"component-a"}, b_{"component-b"};
  std::unique_ptr<kvxhost::NatsService> service_;
  std::unique_ptr<kvxhost::NatsPipe> pipe_;
};

// An instance with several request subscriptions (a delivery thread each):
// every call answered once, the requests numbered without a gap, and the
// drain answers what each subscription holds.
TEST_F(NatsTransportTest, AnInstanceOnSeveralSubscriptionsAnswersEveryCall) {
  StartService(/*delay_us=*/2000, /*subscriptions=*/3);
  OpenPipe();
  constexpr int kCalls = 300;
  for (int id = 1; id <= kCalls; ++id) {
    EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, id, CALL_ASYNC, id), &a_), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (service_->counters().requests < kCalls &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(service_->Drain());
  ASSERT_TRUE(a_.WaitForKept(kCalls));
  const std::vector<HostMessage*> kept = a_.kept();
  std::vector<bool> seen(kCalls + 1, false);
  for (HostMessage* answer : kept) {
    const int32_t id = kvxtest::PacketIdOf(answer);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kCalls);
    EXPECT_FALSE(seen[static_cast<size_t>(id)]) << id << " answered twice";
    seen[static_cast<size_t>(id)] = true;
  }
  EXPECT_EQ(kept.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(service_->counters().requests, kCalls);
  EXPECT_EQ(service_->counters().answers, kCalls);
  EXPECT_EQ(service_->stage().answered, kCalls);
}

// One-way requests travel with no reply subject and are consumed; the
// registration reaches the service on its own subject.
TEST_F(NatsTransportTest, OnewayAndRegistrationReachTheService) {
  StartService();
  OpenPipe();
  HostMessage* reg = factory_.NewMessage();
  reg->SetTextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY, "trade#7");
  EXPECT_EQ(pipe_->HandleMessage(reg, &a_), 0);
  for (int id = 1; id <= 5; ++id) {
    EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, id, CALL_ONEWAY, id), &a_), 0);
  }
  // The registration comes on a subscription of its own, delivered apart
  // from the requests': wait for both.
  kvxtest::WaitUntil([&] {
    return service_->stage().oneway_consumed >= 5 &&
           service_->counters().registrations >= 1;
  });
  EXPECT_EQ(service_->stage().oneway_consumed, 5);
  EXPECT_EQ(service_->counters().registrations, 1);
  EXPECT_EQ(service_->counters().no_reply, 0);
  EXPECT_EQ(pipe_->registered_key(), "trade#7");
  EXPECT_EQ(a_.calls(), 0);  // nothing comes back for these
}

// Whether anybody serves the name, asked through the registration: with
// nobody, false after connect_timeout_ms with the line naming the subject;
// with a service, or one that starts while it waits, true. Without a
// registration there is nothing to ask with: true at once.
TEST_F(NatsTransportTest, WaitServedFindsANameNobodyServes) {
  options_.connect_timeout_ms = 400;
  auto registration = [this] {
    HostMessage* reg = factory_.NewMessage();
    reg->SetTextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY, "trade#7");
    EXPECT_EQ(pipe_->HandleMessage(reg, &a_), 0);
  };
  std::string error;
  OpenPipe();
  EXPECT_TRUE(pipe_->WaitServed(&error)) << "no registration yet";
  registration();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe_->WaitServed(&error));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_NE(error.find("nobody serves kvx.req.echo"), std::string::npos) << error;
  EXPECT_NE(error.find("--service echo"), std::string::npos) << error;
  EXPECT_GE(pipe_->counters().registration_no_responders, 2);
  EXPECT_EQ(pipe_->counters().unmatched, 0);
  pipe_.reset();

  // The service comes up while the host waits.
  options_.connect_timeout_ms = 3000;
  OpenPipe();
  registration();
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StartService();
  });
  const bool served = pipe_->WaitServed(&error);
  late.join();
  EXPECT_TRUE(served) << error;
  // And answers afterwards; the registration reached it, unanswered.
  EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, 1, CALL_SYNC, 5), &a_), 0);
  EXPECT_TRUE(a_.WaitForKept(1));
  EXPECT_EQ(pipe_->counters().unmatched, 0);
  // Registrations come on a subscription of their own, so the answered
  // call above does not order them: wait for the service to count one.
  EXPECT_TRUE(kvxtest::WaitUntil(
      [this] { return service_->counters().registrations >= 1; }));
}

// A peer that publishes to the host's inbox. In the answers' shape
// (<inbox>.<token>.<component>.<id>.<mode>) with a token that is not one
// of this host's (another, a part of it, one with more), a message has no
// subscriber here and the server drops it unseen; in any other shape
// without a token it is forged, counted before anything else is read;
// with this host's token: garbage, a subject that names no call, a
// component never seen, an answer whose packet id is not its subject's,
// counted. None reaches a component; nothing leaks.
TEST_F(NatsTransportTest, HostilePublisherOnTheInboxIsCountedAndDropped) {
  options_.connections = 2;
  OpenPipe();
  const std::string base = LearnReplyBase();  // also makes component 0 known
  ASSERT_FALSE(base.empty());
  const std::string inbox = "kvx.inbox.testhost";
  std::string other_token = base.substr(inbox.size() + 1);
  other_token[0] = other_token[0] == 'A' ? 'B' : 'A';
  natsConnection* peer = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&peer, server_.url().c_str()), NATS_OK);
  const std::string good = Frame(factory_, 5, CALL_SYNC, 1);
  enum Fate { kUnseen, kForged, kRejected, kUnmatched };
  const struct {
    std::string subject, payload;
    Fate fate;
  } strays[] = {
      {inbox + ".0.5.1", good, kForged},                  // no token
      {inbox + ".5", good, kForged},                      // one token
      {inbox + ".0.5.1.2.3", good, kForged},              // six tokens
      {inbox + "." + other_token + ".0.5.1", good, kUnseen},  // another token
      {inbox + "." + other_token + ".0.5", good, kForged},    // ... shorter
      {base.substr(0, base.size() - 1) + ".0.5.1", good, kUnseen},  // cut
      {base + "x.0.5.1", good, kUnseen},                  // token plus more
      {base + ".0.5.1", "not a frame", kRejected},
      {base + ".0.5.1", good.substr(0, good.size() - 1), kRejected},  // short
      {base + ".0.6.1", good, kUnmatched},                // id not the subject's
      {base + ".0.5.2", good, kUnmatched},                // mode not the subject's
      {base + ".9.5.1", good, kUnmatched},                // no component 9
      {base + ".0.5", good, kUnmatched},                  // too few tokens
      {base + ".0.5.1.x", good, kUnmatched},              // too many
      {base + ".0.x.1", good, kUnmatched},                // not a number
      {base + ".0.5.4", good, kUnmatched},                // one-way has no answer
      {base + ".reg", good, kUnmatched},  // only a 503 belongs there
  };
  int expected[4] = {0, 0, 0, 0};
  for (const auto& stray : strays) {
    ++expected[stray.fate];
    ASSERT_EQ(natsConnection_Publish(peer, stray.subject.c_str(),
                                     stray.payload.data(),
                                     static_cast<int>(stray.payload.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(peer, 2000), NATS_OK);
  constexpr int kStrays = sizeof strays / sizeof strays[0];
  const int seen = kStrays - expected[kUnseen];
  kvxtest::WaitUntil([&] { return pipe_->counters().received >= seen; });
  // What the server dropped would have come by now, behind the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipe_->Stop();
  natsConnection_Destroy(peer);
  const kvxhost::NatsPipeCounters c = pipe_->counters();
  EXPECT_EQ(c.received, seen);
  EXPECT_EQ(c.forged, expected[kForged]);
  EXPECT_EQ(pipe_->wire().rejected(), expected[kRejected]);
  EXPECT_EQ(c.unmatched, expected[kUnmatched]);
  EXPECT_EQ(c.delivered, 0);
  EXPECT_EQ(a_.calls(), 0);
}

// Several connections: each calling thread keeps the connection it was
// given, the threads are spread over them, each connection's reply
// subjects carry a token of their own, and an answer to any of them
// reaches its call (on the connection that sent the request alone).
TEST_F(NatsTransportTest, CallersSpreadOverConnectionsEachWithItsToken) {
  options_.connections = 3;
  OpenPipe();
  natsConnection* peer = nullptr;
  natsSubscription* requests = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&peer, server_.url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&requests, peer, "kvx.req.echo"),
            NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(peer, 2000), NATS_OK);
  constexpr int kThreads = 3;
  constexpr int kCallsEach = 2;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int id = 1 + t * kCallsEach + i;
        EXPECT_EQ(pipe_->HandleMessage(
                      NewRequest(factory_, id, CALL_ASYNC, id), &a_),
                  0);
      }
    }).join();
  }
  // The reply subjects by packet id, then each one answered.
  std::vector<std::string> replies(1 + kThreads * kCallsEach);
  for (int n = 0; n < kThreads * kCallsEach; ++n) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, requests, 5000), NATS_OK);
    const std::string reply = natsMsg_GetReply(msg);
    natsMsg_Destroy(msg);
    kvxhost::ReplyTarget target;
    const std::string token_base = reply.substr(0, reply.find('.', std::string(
        "kvx.inbox.testhost.").size()));
    ASSERT_TRUE(kvxhost::ParseReplySubject(reply.c_str(), token_base,
                                           &target)) << reply;
    replies[static_cast<size_t>(target.packet_id)] = reply;
    const std::string frame =
        Frame(factory_, target.packet_id, CALL_ASYNC, target.packet_id);
    ASSERT_EQ(natsConnection_Publish(peer, reply.c_str(), frame.data(),
                                     static_cast<int>(frame.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(peer, 2000), NATS_OK);
  EXPECT_TRUE(a_.WaitForKept(kThreads * kCallsEach));
  const auto token_of = [](const std::string& reply) {
    return reply.substr(0, reply.size() - std::string(".0.1.2").size());
  };
  std::vector<std::string> tokens;
  for (int t = 0; t < kThreads; ++t) {
    const std::string first = replies[static_cast<size_t>(1 + t * kCallsEach)];
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < kCallsEach; ++i) {
      EXPECT_EQ(token_of(replies[static_cast<size_t>(1 + t * kCallsEach + i)]),
                token_of(first))
          << "a thread changed connections";
    }
    tokens.push_back(token_of(first));
  }
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()) - tokens.begin(),
            kThreads)
      << "the threads were not spread over the connections";
  natsSubscription_Destroy(requests);
  natsConnection_Destroy(peer);
  pipe_->Stop();
  const kvxhost::NatsPipeCounters c = pipe_->counters();
  EXPECT_EQ(c.connections, 3);
  EXPECT_EQ(c.published, kThreads * kCallsEach);
  EXPECT_EQ(c.delivered, kThreads * kCallsEach);
  EXPECT_EQ(c.received, kThreads * kCallsEach);  // each answer once
  EXPECT_EQ(c.forged + c.unmatched, 0);
}

// A component that reads slowly: past the inbox's pending limit libnats
// drops what comes, and the pipe counts it; every message is either
// delivered or counted as dropped, and none leaks.
TEST_F(NatsTransportTest, SlowConsumerDropsAreCounted) {
  options_.pending_msgs_limit = 4;
  OpenPipe();
  std::atomic<int> handled{0};
  a_.handler = [&handled](ESBMessage* m, IMessageService*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    static_cast<HostMessage*>(m)->Release();
    ++handled;
    return 0;
  };
  const std::string base = LearnReplyBase();
  ASSERT_FALSE(base.empty());
  natsConnection* peer = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&peer, server_.url().c_str()), NATS_OK);
  constexpr int kAnswers = 40;
  for (int id = 1; id <= kAnswers; ++id) {
    const std::string frame = Frame(factory_, id, CALL_ASYNC, id);
    const std::string subject = base + ".0." + std::to_string(id) + ".2";
    ASSERT_EQ(natsConnection_Publish(peer, subject.c_str(), frame.data(),
                                     static_cast<int>(frame.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(peer, 2000), NATS_OK);
  natsConnection_Destroy(peer);
  kvxtest::WaitUntil([&] {
    const kvxhost::NatsPipeCounters c = pipe_->counters();
    return c.received + c.slow_consumer_dropped >= kAnswers;
  });
  pipe_->Stop();
  const kvxhost::NatsPipeCounters c = pipe_->counters();
  EXPECT_GT(c.slow_consumer_dropped, 0);
  EXPECT_EQ(c.received + c.slow_consumer_dropped, kAnswers);
  EXPECT_EQ(c.delivered, c.received);
  EXPECT_EQ(handled.load(), c.delivered);
  EXPECT_GE(c.slow_consumer_events, 1);
}

// SIGTERM's drain: requests the service holds (each answered after 30 ms)
// are all answered before Drain returns.
TEST_F(NatsTransportTest, DrainAnswersWhatTheServiceHolds) {
  StartService(/*delay_us=*/30000);
  OpenPipe();
  constexpr int kCalls = 40;
  for (int id = 1; id <= kCalls; ++id) {
    EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, id, CALL_ASYNC, id), &a_), 0);
  }
  // Every request has reached the service before it drains.
  kvxtest::WaitUntil([&] { return service_->counters().requests >= kCalls; });
  ASSERT_EQ(service_->counters().requests, kCalls);
  EXPECT_LT(service_->stage().answered, kCalls);  // still held
  EXPECT_TRUE(service_->Drain());
  EXPECT_EQ(service_->counters().answers, kCalls);
  ASSERT_TRUE(a_.WaitForKept(kCalls));
  // Drained, the instance takes no new request: the server says so.
  service_->Stop();
  EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, 99, CALL_SYNC, 0), &a_), 0);
  kvxtest::WaitUntil([&] { return pipe_->counters().no_responders >= 1; });
  EXPECT_EQ(pipe_->counters().no_responders, 1);
  EXPECT_EQ(service_->stage().discarded, 0);
}

// A server lost and back on the same port: both sides reconnect, the host
// publishes its registration again, and calls made afterwards are answered.
TEST_F(NatsTransportTest, ReconnectsAndRegistersAgain) {
  options_.reconnect_wait_ms = 20;
  options_.connections = 2;
  StartService();
  OpenPipe();
  HostMessage* reg = factory_.NewMessage();
  reg->SetTextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY, "trade#7");
  EXPECT_EQ(pipe_->HandleMessage(reg, &a_), 0);
  EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, 1, CALL_SYNC, 1), &a_), 0);
  ASSERT_TRUE(a_.WaitForKept(1));
  server_.Kill();
  NatsServer again;
  ASSERT_TRUE(again.Start(std::string(), server_.port())) << again.error();
  kvxtest::WaitUntil([&] {
    const kvxhost::NatsPipeCounters c = pipe_->counters();
    return c.registrations_resent >= 1 && c.reconnects >= c.connections &&
           service_->counters().reconnects >= service_->connections();
  });
  // Every connection lost and made again (the service's answer connection
  // too); the registrations go again on the first alone.
  const kvxhost::NatsPipeCounters c = pipe_->counters();
  EXPECT_EQ(c.connections, options_.connections);
  EXPECT_EQ(c.disconnects, c.connections);
  EXPECT_EQ(c.reconnects, c.connections);
  EXPECT_EQ(c.registrations_resent, 1);
  EXPECT_EQ(service_->connections(), 2);
  EXPECT_EQ(service_->counters().reconnects, service_->connections());
  // The service's queue subscription is back once its reconnection's
  // flush is done; a call answered proves the way there and back.
  bool answered = false;
  for (int id = 2; id < 200 && !answered; ++id) {
    EXPECT_EQ(pipe_->HandleMessage(NewRequest(factory_, id, CALL_SYNC, id), &a_), 0);
    answered = a_.WaitForKept(2, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered);
  pipe_->Stop();
  service_->Stop();
}

// Stop while callers on several threads keep sending, over a few pipes
// in turn: every send is either published or counted as undelivered (none
// lost, none counted twice, in one row of the books), every message is
// released, and after Stop every send is refused. Under TSan this shows
// whether the send path reads anything that Stop changes without ordering
// (the connections it closes).
TEST_F(NatsTransportTest, CallsRacingStopAreRefusedOrPublishedNeverLost) {
  options_.connections = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    OpenPipe();
    std::atomic<bool> stopping{false}, stopped{false};
    std::atomic<int64_t> calls{0}, queued{0}, after_stop{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        // Some sends before Stop is called, and some after it returned.
        int tail = 0;
        for (int i = 1; tail < 50; ++i) {
          const bool late = stopped.load();
          const int32_t rc = pipe_->HandleMessage(
              NewRequest(factory_, t * 1000000 + i, CALL_ONEWAY, i), &a_);
          ++calls;
          if (rc == 0) ++queued;
          if (late) {
            ++tail;
            if (rc != -1) ++after_stop;
          }
          if (!stopping.load() && i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    kvxtest::WaitUntil([&] { return calls.load() >= 2000; });
    stopping = true;
    pipe_->Stop();
    stopped = true;
    for (std::thread& t : callers) t.join();
    const kvxhost::NatsPipeCounters c = pipe_->counters();
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(c.oneway_requests, calls.load());
    EXPECT_EQ(c.published + c.oneway_undelivered, calls.load());
    // Each frame that did not go is in one row: refused (after Stop,
    // whether at the hand-in or left in a queue) or not delivered.
    EXPECT_EQ(c.published + c.refused + c.not_delivered, calls.load());
    EXPECT_GE(queued.load(), c.published);
    EXPECT_GT(c.refused, 0);
    EXPECT_EQ(after_stop.load(), 0) << "a send after Stop was taken";
    EXPECT_EQ(factory_.alive(), 0);
    pipe_.reset();
  }
}

// A server that stops reading (SIGSTOP: its sockets stay open, so only the
// filling send buffers tell) holds no caller. In the first case pings are
// off and large frames fill the socket: every call of 8 callers returns
// within the margin while the publisher thread is stuck in the write; the
// frames past the queue are not delivered, each answered (fail_fast); and the
// write that cannot progress makes the connection count as lost within
// write_deadline_ms. In the second the connections are idle and blocking
// writes have no deadline: the unanswered pings alone find the silence,
// within ping_interval_ms * (max_pings_out + 1), on the host's and on the
// service's connection.
TEST(NatsStalledServer, NoCallerWaitsAndTheSilenceIsNoticed) {
  struct Case {
    const char* name;
    int ping_interval_ms, max_pings_out, write_deadline_ms;
    bool traffic;
    std::chrono::milliseconds detect_within;
  };
  const Case cases[] = {
      {"a write that cannot progress", 60000, 2, 300, true,
       std::chrono::milliseconds(3000)},
      {"unanswered pings", 200, 2, 0, false, std::chrono::milliseconds(1500)},
  };
  // A caller held on the write would wait write_deadline_ms (300 ms) or
  // more. The bound is the stated margin (20 ms, docs/transport.md) with
  // room for a test machine loaded by other tests' threads; the partition
  // lab measures the margin itself.
  constexpr int64_t kMarginUs = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    NatsOptions options;
    options.servers = server.url();
    options.connect_timeout_ms = 500;
    options.ping_interval_ms = c.ping_interval_ms;
    options.max_pings_out = c.max_pings_out;
    options.write_deadline_ms = c.write_deadline_ms;
    options.send_queue = 64;
    options.fail_fast = 1;
    kvxhost::HostMsgFactory factory;
    kvxtest::ScriptedPipe component;
    kvxhost::NatsPipe pipe(&factory, options, nullptr);
    std::string error;
    ASSERT_TRUE(pipe.Open(&error)) << error;
    // The service side notices the silence the same way.
    kvxhost::HostMsgFactory service_factory;
    kvxhost::NatsServiceOptions so;
    so.nats = options;
    so.stage.report = nullptr;
    kvxhost::NatsService service(&service_factory, so);
    ASSERT_TRUE(service.Open(&error)) << error;
    server.Pause();
    const auto paused = std::chrono::steady_clock::now();
    std::atomic<int64_t> longest_us{0};
    std::atomic<int> sent{0};
    std::vector<std::thread> callers;
    // One thread fills the socket with frames of 60 kB (untimed); 8
    // callers meanwhile send calls of the usual size, timed, until the
    // connection counts as lost (at most 5 s).
    const auto give_up = paused + std::chrono::seconds(5);
    for (int t = 0; c.traffic && t < 9; ++t) {
      callers.emplace_back([&, t] {
        const bool filler = t == 8;
        const std::string text(15000, 'f');
        for (int i = 0; pipe.counters().disconnects == 0 &&
                        std::chrono::steady_clock::now() < give_up;
             ++i) {
          HostMessage* m = NewRequest(factory, i * 9 + t + 1, CALL_SYNC, i);
          for (int index = 0; filler && index < 4; ++index) {
            m->SetTextAt(kvxtest::kTagTie + 1, index, text.c_str());
          }
          const auto start = std::chrono::steady_clock::now();
          pipe.HandleMessage(m, &component);
          const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
          int64_t seen = longest_us.load();
          while (!filler && us > seen &&
                 !longest_us.compare_exchange_weak(seen, us)) {
          }
          ++sent;
          // The filler goes on at once while its frames are taken.
          if (!filler || pipe.counters().not_delivered > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_TRUE(kvxtest::WaitUntil([&] { return pipe.counters().disconnects >= 1; },
                                   c.detect_within + std::chrono::milliseconds(2000)));
    const auto noticed = std::chrono::steady_clock::now() - paused;
    if (!c.traffic) {
      // Idle, the service's pings are what tells it too.
      EXPECT_TRUE(kvxtest::WaitUntil(
          [&] { return service.counters().disconnects >= 1; },
          c.detect_within));
      // Once the loss is known, a call is told at once, not left to its
      // timeout.
      const size_t before = component.kept().size();
      EXPECT_EQ(pipe.HandleMessage(NewRequest(factory, 9999, CALL_SYNC, 0),
                                   &component),
                -1);
      ASSERT_EQ(component.kept().size(), before + 1);
      EXPECT_TRUE(kvxhost::IsNotDelivered(*component.kept().back()));
      EXPECT_EQ(pipe.counters().not_connected, 1);
    }
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count(),
              c.detect_within.count())
        << "ms from the pause to the lost connection";
    EXPECT_LE(longest_us.load(), kMarginUs) << "the longest send, microseconds";
    if (c.traffic) {
      // Far more than the socket holds were sent: once the publisher was
      // held up in the write, the rest was not delivered, and each such
      // call was answered (at once, or when the publisher got to it). A
      // not-delivered call is counted before its answer is made and
      // counted, so the books are read once both counts have settled.
      EXPECT_TRUE(kvxtest::WaitUntil([&] {
        const kvxhost::NatsPipeCounters now = pipe.counters();
        return now.published + now.not_delivered == sent.load() &&
               now.fail_fast_answers == now.not_delivered;
      }));
      const kvxhost::NatsPipeCounters n = pipe.counters();
      EXPECT_GT(n.publisher_stalled + n.queue_full, 0);
      EXPECT_EQ(n.not_delivered, n.queue_full + n.publisher_stalled +
                                     n.stale_in_queue + n.not_connected +
                                     n.publish_failures);
      EXPECT_EQ(n.published + n.not_delivered, sent.load());
      EXPECT_EQ(n.fail_fast_answers, n.not_delivered);
    }
    server.Resume();
    EXPECT_TRUE(kvxtest::WaitUntil([&] { return pipe.counters().reconnects >= 1; }));
    pipe.Stop();
    service.Stop();
    EXPECT_EQ(service_factory.alive(), 0);
    // Every answer kept is a not-delivered one, or a service's answer to a
    // request that got through before or after the pause.
    EXPECT_EQ(static_cast<int64_t>(component.kept().size()),
              pipe.counters().fail_fast_answers + pipe.counters().delivered);
    component.ReleaseKept();
    EXPECT_EQ(factory.alive(), 0);
  }
}

// Several connections of one host on one server that stops reading: libnats
// handles the connection that finds the silence first on threads its other
// connections share, and they report theirs only later (after its
// reconnection attempts). From the first report on, a call on any of them
// is refused at once (not_connected, answered), not written to a dead
// socket to wait for its timeout.
TEST(NatsStalledServer, OneConnectionsLossStopsTheOthersOnItsServer) {
  NatsServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  NatsOptions options;
  options.servers = server.url();
  options.connections = 4;
  options.connect_timeout_ms = 500;
  options.ping_interval_ms = 200;
  options.max_pings_out = 2;
  options.fail_fast = 1;
  kvxhost::HostMsgFactory factory;
  kvxtest::ScriptedPipe component;
  kvxhost::NatsPipe pipe(&factory, options, nullptr);
  std::string error;
  ASSERT_TRUE(pipe.Open(&error)) << error;
  server.Pause();
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (pipe.counters().disconnects == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(pipe.counters().disconnects, 1);
  const int64_t reported = pipe.counters().disconnects;
  // A new thread takes the next connection in turn: four cover them all.
  int32_t results[4] = {};
  for (int t = 0; t < 4; ++t) {
    std::thread([&, t] {
      results[t] = pipe.HandleMessage(
          NewRequest(factory, 100 + t, CALL_SYNC, t), &component);
    }).join();
  }
  // (When all four reported at once, the case holds trivially.)
  std::printf("connections that had reported the loss: %lld of 4\n",
              static_cast<long long>(reported));
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(results[t], -1) << "caller " << t << " was queued";
  }
  const kvxhost::NatsPipeCounters n = pipe.counters();
  EXPECT_EQ(n.not_connected, 4);
  EXPECT_EQ(n.published, 0);
  ASSERT_EQ(component.kept().size(), 4u);
  for (HostMessage* m : component.kept()) {
    EXPECT_TRUE(kvxhost::IsNotDelivered(*m));
  }
  // Each finds the loss itself in the end; then the server comes back.
  EXPECT_TRUE(kvxtest::WaitUntil(
      [&] { return pipe.counters().disconnects >= 4; },
      std::chrono::milliseconds(5000)));
  server.Resume();
  EXPECT_TRUE(kvxtest::WaitUntil([&] {
    const kvxhost::NatsPipeCounters now = pipe.counters();
    return now.reconnects == now.disconnects && now.reconnects >= 4;
  }));
  // Back on the server, every connection sends again.
  for (int t = 0; t < 4; ++t) {
    std::thread([&, t] {
      results[t] = pipe.HandleMessage(
          NewRequest(factory, 200 + t, CALL_SYNC, t), &component);
    }).join();
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], 0) << "caller " << t;
  pipe.Stop();
  component.ReleaseKept();
  EXPECT_EQ(factory.alive(), 0);
}

// The whole call path, the agent over the NATS transport with its service
// in this process, while the server is stopped (SIGSTOP) for 1.5 s: 8
// callers each make a synchronous call, then one-way sends of 15 kB that
// soon fill the socket. No synchronous call waits longer than its timeout
// plus the margin, no one-way send longer than the margin; once the server
// runs again, calls are answered again, and every message is released.
TEST(NatsStalledServer, CallsKeepTheirTimeoutsThroughTheAgent) {
  constexpr int kTimeoutMs = 80;
  // As in the test above: the stated margin, with room for a loaded test
  // machine; a caller held on the write waits seconds.
  constexpr int64_t kMarginUs = 50000;
  NatsServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  kvxtest::NatsRigConfig config;
  config.url = server.url();
  std::unique_ptr<kvxtest::AgentRig> rig = kvxtest::MakeNatsAgentRig(config);
  ASSERT_TRUE(rig->error().empty()) << rig->error();
  ICommAgent* agent = rig->agent();
  const std::string small(16, 's'), large(15000, 'l');
  auto sync_call = [&](const std::string& payload) {
    ESBMessage* answer = nullptr;
    const int32_t rc =
        agent->SynSendRecvMsg(rig->NewRequest(payload), &answer, kTimeoutMs);
    if (rc == 0) answer->Release();
    return rc == 0;
  };
  ASSERT_TRUE(sync_call(small));
  server.Pause();
  const auto resume_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<int64_t> longest_sync_us{0}, longest_oneway_us{0};
  auto keep_longest = [](std::atomic<int64_t>* longest, int64_t us) {
    int64_t seen = longest->load();
    while (us > seen && !longest->compare_exchange_weak(seen, us)) {
    }
  };
  auto since_us = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < resume_at) {
        auto start = std::chrono::steady_clock::now();
        sync_call(small);
        keep_longest(&longest_sync_us, since_us(start));
        for (int i = 0; i < 20; ++i) {
          start = std::chrono::steady_clock::now();
          agent->AsynSendMsg(rig->NewRequest(large), FLAG_ONEWAY);
          keep_longest(&longest_oneway_us, since_us(start));
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  server.Resume();
  EXPECT_LE(longest_sync_us.load(), kTimeoutMs * 1000 + kMarginUs)
      << "the longest synchronous call, microseconds";
  EXPECT_LE(longest_oneway_us.load(), kMarginUs)
      << "the longest one-way send, microseconds";
  EXPECT_GT(rig->NotDelivered(), 0);
  // Back: the connection is made again and calls are answered.
  EXPECT_TRUE(kvxtest::WaitUntil([&] { return sync_call(small); }));
  EXPECT_TRUE(kvxtest::WaitUntil([&] { return rig->Alive() == 0; }))
      << rig->Alive() << " messages alive";
  rig.reset();
}

// A frame above the server's max_payload never leaves: not delivered,
// answered at once with fail_fast.
TEST(NatsServerLimits, FrameAboveMaxPayloadIsNotDelivered) {
  kvxtest::ScratchDir dir;
  const std::string config = dir.Write("server.conf", "max_payload: 1024\n", 0644);
  NatsServer server;
  ASSERT_TRUE(server.Start(config)) << server.error();
  NatsOptions options;
  options.servers = server.url();
  options.fail_fast = 1;
  kvxhost::HostMsgFactory factory;
  kvxtest::ScriptedPipe component;
  {
    kvxhost::NatsPipe pipe(&factory, options, nullptr);
    std::string error;
    ASSERT_TRUE(pipe.Open(&error)) << error;
    EXPECT_EQ(pipe.counters().max_payload, 1024);
    HostMessage* big = NewRequest(factory, 3, CALL_SYNC, 0);
    big->SetTextAt(201, 0, std::string(2000, 'x').c_str());
    EXPECT_EQ(pipe.HandleMessage(big, &component), -1);
    EXPECT_EQ(pipe.counters().too_large, 1);
    ASSERT_EQ(component.kept().size(), 1u);
    EXPECT_TRUE(kvxhost::IsNotDelivered(*component.kept()[0]));
    pipe.Stop();
  }
  component.ReleaseKept();
  EXPECT_EQ(factory.alive(), 0);
}

// NKeys: a seed this code writes is one the server accepts for the public
// key derived from it; another user's seed is refused with a line that
// says so; a host whose user may not subscribe to its inbox is refused.
TEST(NatsSecurity, NKeyAuthorizationAndPermissions) {
  kvxtest::ScratchDir dir;
  std::string error;
  const std::string host_seed = dir.path() + "/host.nk";
  const std::string host_pub = kvxhost::WriteNKeySeed(host_seed, &error);
  ASSERT_FALSE(host_pub.empty()) << error;
  const std::string other_seed = dir.path() + "/other.nk";
  const std::string other_pub = kvxhost::WriteNKeySeed(other_seed, &error);
  ASSERT_FALSE(other_pub.empty()) << error;
  const std::string idle_seed = dir.path() + "/idle.nk";
  ASSERT_FALSE(kvxhost::WriteNKeySeed(idle_seed, &error).empty()) << error;
  struct stat st {};
  ASSERT_EQ(stat(host_seed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(host_pub.size(), 56u);
  EXPECT_EQ(host_pub[0], 'U');
  // The host's user may do what a host needs; the other user may publish
  // requests but not subscribe to any inbox. The idle seed is unknown.
  const std::string config = dir.Write(
      "server.conf",
      "authorization {\n"
      "  users = [\n"
      "    { nkey: " + host_pub + ", permissions: { publish: [\"kvx.req.>\", "
      "\"kvx.reg.>\"], subscribe: [\"kvx.inbox.h1.>\"] } }\n"
      "    { nkey: " + other_pub + ", permissions: { publish: [\"kvx.req.>\"], "
      "subscribe: [\"nothing.>\"] } }\n"
      "  ]\n"
      "}\n",
      0644);
  NatsServer server;
  ASSERT_TRUE(server.Start(config)) << server.error();
  kvxhost::HostMsgFactory factory;
  NatsOptions options;
  options.servers = server.url();
  options.inbox = "h1";
  options.connect_timeout_ms = 2000;
  const struct {
    const char* seed;
    bool opens;
    const char* says;
  } cases[] = {
      {"host", true, ""},
      {"other", false, "ermissions"},
      {"idle", false, "refused this client's credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    options.nkey_seed = dir.path() + "/" + c.seed + ".nk";
    ASSERT_EQ(kvxhost::CheckNatsOptions(options, true), "");
    kvxhost::NatsPipe pipe(&factory, options, nullptr);
    std::string why;
    EXPECT_EQ(pipe.Open(&why), c.opens) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    pipe.Stop();
  }
  EXPECT_EQ(factory.alive(), 0);
}

// A server's allow_responses lets only the connection that received a
// request publish its answer. An authenticated service therefore answers
// on that connection by default (separate_answers -1), as it does with 0,
// and every call is answered; with 1 its answers leave by connections of
// their own and the server refuses each, which the service counts as
// refused, never as answered. Without authentication -1 means 1.
TEST(NatsSecurity, AnswersLeaveByTheConnectionAllowResponsesGrants) {
  kvxtest::ScratchDir dir;
  std::string error;
  const std::string host_pub =
      kvxhost::WriteNKeySeed(dir.path() + "/host.nk", &error);
  ASSERT_FALSE(host_pub.empty()) << error;
  const std::string service_pub =
      kvxhost::WriteNKeySeed(dir.path() + "/service.nk", &error);
  ASSERT_FALSE(service_pub.empty()) << error;
  const std::string config = dir.Write(
      "server.conf",
      "authorization {\n"
      "  users = [\n"
      "    { nkey: " + host_pub + ", permissions: { publish: [\"kvx.req.>\", "
      "\"kvx.reg.>\"], subscribe: [\"kvx.inbox.h1.>\"] } }\n"
      "    { nkey: " + service_pub + ", permissions: { publish: { deny: "
      "[\">\"] }, subscribe: [\"kvx.req.echo echo\", \"kvx.reg.echo\"], "
      "allow_responses: { max: 1, expires: \"1m\" } } }\n"
      "  ]\n"
      "}\n",
      0644);
  NatsServer server;
  ASSERT_TRUE(server.Start(config)) << server.error();
  NatsOptions options;
  options.servers = server.url();
  options.service = "echo";
  options.inbox = "h1";
  options.connect_timeout_ms = 2000;
  options.subscriptions = 2;
  const struct {
    int separate_answers;
    bool answered;
  } cases[] = {{-1, true}, {0, true}, {1, false}};
  constexpr int kCalls = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE("separate_answers " + std::to_string(c.separate_answers));
    kvxhost::HostMsgFactory factory;
    kvxhost::HostMsgFactory service_factory{/*recycle=*/true};
    kvxtest::ScriptedPipe component{"component"};
    kvxhost::NatsServiceOptions so;
    so.nats = options;
    so.nats.nkey_seed = dir.path() + "/service.nk";
    so.nats.separate_answers = c.separate_answers;
    so.stage.delay_us = 0;
    so.stage.jitter_us = 0;
    so.stage.report = nullptr;
    kvxhost::NatsService service(&service_factory, so);
    ASSERT_TRUE(service.Open(&error)) << error;
    NatsOptions host = options;
    host.nkey_seed = dir.path() + "/host.nk";
    kvxhost::NatsPipe pipe(&factory, host, nullptr);
    ASSERT_TRUE(pipe.Open(&error)) << error;
    for (int id = 1; id <= kCalls; ++id) {
      EXPECT_EQ(pipe.HandleMessage(NewRequest(factory, id, CALL_ASYNC, id),
                                   &component),
                0);
    }
    if (c.answered) {
      EXPECT_TRUE(component.WaitForKept(kCalls));
      EXPECT_EQ(service.counters().answers, kCalls);
      EXPECT_EQ(service.counters().answers_refused, 0);
    } else {
      EXPECT_TRUE(kvxtest::WaitUntil(
          [&] { return service.counters().answers_refused == kCalls; }));
      EXPECT_EQ(service.counters().answers, 0);
      EXPECT_EQ(pipe.counters().delivered, 0);
    }
    pipe.Stop();
    service.Stop();
    component.ReleaseKept();
    EXPECT_EQ(factory.alive(), 0);
    EXPECT_EQ(service_factory.alive(), 0);
  }
  // The default's reading: without a credential, a certificate or a user
  // in a URL, answers go on connections of their own.
  NatsOptions open;
  EXPECT_TRUE(kvxhost::SeparateAnswers(open));
  open.servers = "nats://user:secret@127.0.0.1:4222";
  EXPECT_FALSE(kvxhost::SeparateAnswers(open));
  open.separate_answers = 1;
  EXPECT_TRUE(kvxhost::SeparateAnswers(open));
}

// TLS on the client connection, with certificates made at run time: a
// client that trusts the server's authority and shows a certificate it
// signed connects; one without a certificate, or trusting another
// authority, is refused.
TEST(NatsSecurity, TlsClientCertificatesRequired) {
  kvxtest::ScratchDir dir;
  const std::string d = dir.path();
  const std::string make =
      "cd '" + d + "' && "
      "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem "
      "-days 1 -subj /CN=$ca >/dev/null 2>&1 || exit 1; done; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext; "
      "for who in server client; do openssl req -newkey ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -nodes -keyout $who.key -out $who.csr "
      "-subj /CN=$who >/dev/null 2>&1 && openssl x509 -req -in $who.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 1 "
      "-extfile san.ext >/dev/null 2>&1 || exit 1; done; chmod 600 *.key";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the "
                                              "certificates";
  const std::string config = dir.Write(
      "server.conf",
      "tls {\n  cert_file: \"" + d + "/server.pem\"\n  key_file: \"" + d +
          "/server.key\"\n  ca_file: \"" + d + "/ca.pem\"\n  verify: true\n"
          "  timeout: 2\n}\n",
      0644);
  NatsServer server;
  ASSERT_TRUE(server.Start(config)) << server.error();
  std::string url = server.url();
  url.replace(0, 4, "tls");
  const struct {
    const char* what;
    const char* ca;
    bool client_cert;
    bool opens;
  } cases[] = {
      {"trusted, with a certificate", "ca", true, true},
      {"no client certificate", "ca", false, false},
      {"another authority", "other", true, false},
  };
  kvxhost::HostMsgFactory factory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NatsOptions options;
    options.servers = url;
    options.connect_timeout_ms = 2000;
    options.tls_ca = d + "/" + c.ca + ".pem";
    if (c.client_cert) {
      options.tls_cert = d + "/client.pem";
      options.tls_key = d + "/client.key";
    }
    ASSERT_EQ(kvxhost::CheckNatsOptions(options, true), "");
    kvxhost::NatsPipe pipe(&factory, options, nullptr);
    std::string why;
    EXPECT_EQ(pipe.Open(&why), c.opens) << why;
    pipe.Stop();
  }
}

// The components of a pipe: one number each, the same from any thread, up
// to the capacity; none past it.
TEST(ComponentTableTest, OneNumberPerComponentUpToTheCapacity) {
  kvxhost::ComponentTable table;
  constexpr uint32_t kCap = kvxhost::ComponentTable::kCapacity;
  std::vector<kvxtest::ScriptedPipe> pipes(kCap + 1);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> seen(4, std::vector<uint32_t>(kCap + 1));
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kCap; ++i) seen[t][i] = table.Index(&pipes[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<bool> taken(kCap, false);
  for (uint32_t i = 0; i < kCap; ++i) {
    for (int t = 1; t < 4; ++t) ASSERT_EQ(seen[t][i], seen[0][i]);
    ASSERT_LT(seen[0][i], kCap);
    EXPECT_FALSE(taken[seen[0][i]]);
    taken[seen[0][i]] = true;
    EXPECT_EQ(table.At(seen[0][i]), &pipes[i]);
  }
  EXPECT_EQ(table.Index(&pipes[kCap]), kvxhost::ComponentTable::kNone);
  EXPECT_EQ(table.Index(nullptr), kvxhost::ComponentTable::kNone);
  EXPECT_EQ(table.At(kCap), nullptr);
  EXPECT_EQ(table.size(), kCap);
}

TEST(NatsSubjects, ReplySubjectsParsedStrictly) {
  const std::string base = "kvx.inbox.h1";
  const struct {
    const char* subject;
    bool ok;
    uint32_t component;
    int32_t id, mode;
  } cases[] = {
      {"kvx.inbox.h1.0.1.1", true, 0, 1, 1},
      {"kvx.inbox.h1.63.2147483647.2", true, 63, 2147483647, 2},
      {"kvx.inbox.h1.0.2147483648.1", false, 0, 0, 0},
      {"kvx.inbox.h1.0.1", false, 0, 0, 0},
      {"kvx.inbox.h1.0.1.1.", false, 0, 0, 0},
      {"kvx.inbox.h1.0..1", false, 0, 0, 0},
      {"kvx.inbox.h10.0.1.1", false, 0, 0, 0},
      {"kvx.inbox.h1.-1.1.1", false, 0, 0, 0},
      {"kvx.inbox.h2.0.1.1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    kvxhost::ReplyTarget t;
    ASSERT_EQ(kvxhost::ParseReplySubject(c.subject, base, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.component, c.component);
    EXPECT_EQ(t.packet_id, c.id);
    EXPECT_EQ(t.mode, c.mode);
  }
}

// Every bad setting is refused before anything is opened, by a line that
// starts with the attribute's name.
TEST(NatsOptionsCheck, BadSettingsNameTheirAttribute) {
  kvxtest::ScratchDir dir;
  std::string error;
  const std::string seed = dir.path() + "/seed.nk";
  ASSERT_FALSE(kvxhost::WriteNKeySeed(seed, &error).empty()) << error;
  const std::string open_seed = dir.Write("open.nk", "", 0644);
  {
    std::ifstream in(seed);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    dir.Write("open.nk", text, 0644);
    std::string bad = text;
    bad[10] = bad[10] == 'A' ? 'B' : 'A';
    dir.Write("corrupt.nk", bad);
  }
  const std::string creds_no_jwt = dir.Write("creds", "SUAAAA\n");
  const std::string cert = dir.Write("cert.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
  const std::string key_open = dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\n", 0644);
  const struct {
    const char* what;
    void (*set)(NatsOptions&, const kvxtest::ScratchDir&);
    const char* attr;
  } cases[] = {
      {"no server", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.servers = " , "; }, "servers"},
      {"scheme", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.servers = "http://127.0.0.1:4222"; }, "servers"},
      {"port", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.servers = "nats://127.0.0.1:99999"; }, "servers"},
      {"second URL", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.servers = "nats://a:1,b:2"; }, "servers"},
      {"service dot", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.service = "a.b"; }, "service"},
      {"service wildcard", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.service = "*"; }, "service"},
      {"service empty", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.service = ""; }, "service"},
      {"prefix wildcard", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.subject_prefix = "kvx.>"; }, "subject_prefix"},
      {"prefix empty token", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.subject_prefix = "kvx..a"; }, "subject_prefix"},
      {"inbox", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.inbox = "a b"; }, "inbox"},
      // 324 characters, every token within 64: the whole subject is too long.
      {"prefix too long", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.subject_prefix = std::string(64, 'p') + "." + std::string(64, 'q') + "." + std::string(64, 'r') + "." + std::string(64, 's') + "." + std::string(64, 't'); }, "subject_prefix"},
      {"prefix with a long inbox", [](NatsOptions& o, const kvxtest::ScratchDir&) { o.subject_prefix = std::string(60, 'p') + "." + std::string(60, 'q') + "." + std::string(40, 'r'); o.inbox = std::string(64, 'i'); }, "subject_prefix"},
      {"both auths", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.creds = d.path() + "/creds"; o.nkey_seed = d.path() + "/seed.nk"; }, "creds and nkey_seed"},
      {"creds missing", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.creds = d.path() + "/none"; }, "creds"},
      {"creds no JWT", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.creds = d.path() + "/creds"; }, "creds"},
      {"creds a directory", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.creds = d.path(); }, "creds"},
      {"seed readable by others", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.nkey_seed = d.path() + "/open.nk"; }, "nkey_seed"},
      {"seed corrupt", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.nkey_seed = d.path() + "/corrupt.nk"; }, "nkey_seed"},
      {"cert without key", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.tls_cert = d.path() + "/cert.pem"; }, "tls_key"},
      {"key without cert", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.tls_key = d.path() + "/key.pem"; }, "tls_cert"},
      {"key readable by others", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.tls_cert = d.path() + "/cert.pem"; o.tls_key = d.path() + "/key.pem"; }, "tls_key"},
      {"CA missing", [](NatsOptions& o, const kvxtest::ScratchDir& d) { o.tls_ca = d.path() + "/none"; }, "tls_ca"},
  };
  NatsOptions good;
  good.nkey_seed = seed;
  EXPECT_EQ(kvxhost::CheckNatsOptions(good, true), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NatsOptions o;
    c.set(o, dir);
    const std::string problem = kvxhost::CheckNatsOptions(o, true);
    EXPECT_EQ(problem.compare(0, std::strlen(c.attr) + 1,
                              std::string(c.attr) + ":"), 0)
        << problem;
  }
}

// The longest reply subject a setting makes is at most kMaxSubjectSize:
// one character of prefix past it is refused, and at it the pipe's reply
// subjects are whole (a service answers a call made with them).
TEST(NatsOptionsCheck, WholeSubjectLengthIsBoundedNotCut) {
  NatsOptions o;
  o.inbox = std::string(64, 'i');
  auto prefix_of = [](size_t size) {
    std::string p;
    while (p.size() < size) p += (p.size() % 61 == 60) ? '.' : 'p';
    if (p.back() == '.') p.back() = 'p';
    return p;
  };
  size_t size = 1;
  for (; size < 400; ++size) {
    o.subject_prefix = prefix_of(size);
    if (kvxhost::LongestReplySubject(o) >= kvxhost::kMaxSubjectSize) break;
  }
  ASSERT_EQ(kvxhost::LongestReplySubject(o), kvxhost::kMaxSubjectSize);
  EXPECT_EQ(kvxhost::CheckNatsOptions(o, true), "");
  o.subject_prefix = prefix_of(size + 1);
  EXPECT_EQ(kvxhost::CheckNatsOptions(o, true).rfind("subject_prefix:", 0), 0u);

  // At the bound, calls with the largest packet id are answered.
  NatsServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  o.subject_prefix = prefix_of(size);
  o.servers = server.url();
  o.service = "echo";
  kvxhost::HostMsgFactory factory, service_factory{/*recycle=*/true};
  kvxtest::ScriptedPipe component;
  {
    kvxhost::NatsServiceOptions so;
    so.nats = o;
    so.stage.workers = 1;
    so.stage.delay_us = 0;
    so.stage.jitter_us = 0;
    so.stage.type3_percent = 0;
    so.stage.report = nullptr;
    kvxhost::NatsService service(&service_factory, so);
    std::string error;
    ASSERT_TRUE(service.Open(&error)) << error;
    kvxhost::NatsPipe pipe(&factory, o, nullptr);
    ASSERT_TRUE(pipe.Open(&error)) << error;
    EXPECT_EQ(pipe.HandleMessage(NewRequest(factory, INT32_MAX, CALL_ASYNC, 9), &component), 0);
    EXPECT_TRUE(component.WaitForKept(1));
    pipe.Stop();
    service.Stop();
    EXPECT_EQ(pipe.counters().delivered, 1);
  }
  component.ReleaseKept();
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(service_factory.alive(), 0);
}

// The test harness's server counts as started only when it is the one
// listening: a port that another process holds (here a plain socket, in
// CI perhaps another run's server) accepts connections too, and a test
// that took it for its own server would talk to a stranger's.
TEST(NatsTestServer, APortHeldByAnotherProcessIsNotTakenForItsOwn) {
  // Not inherited by the server the harness spawns: the socket stands for
  // another process's.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int held = ntohs(a.sin_port);

  NatsServer taken;
  EXPECT_FALSE(taken.Start(std::string(), held));
  EXPECT_FALSE(taken.error().empty());
  EXPECT_TRUE(taken.url().empty());
  close(fd);

  // On a port of its own it starts, and is its own listener.
  NatsServer own;
  ASSERT_TRUE(own.Start()) << own.error();
  EXPECT_NE(own.port(), held);
  EXPECT_TRUE(own.running());
}

}  // namespace
