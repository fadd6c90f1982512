// The transport pipe against a service server in the same process, over
// loopback TCP: ownership of requests and answers, and the pipe after Stop.
#include "transport/transport_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "transport/service_server.h"
#include "support/fixtures.h"

namespace {

using kvxhost::HostMessage;

class TransportPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvxhost::ServiceServerOptions so;
    so.endpoint = "tcp://127.0.0.1:*";
    so.stage.workers = 1;
    so.stage.delay_us = 0;
    so.stage.jitter_us = 0;
    so.stage.report = nullptr;
    server_ = std::make_unique<kvxhost::ServiceServer>(&service_factory_, so);
    std::string bound, error;
    ASSERT_TRUE(server_->Open(&bound, &error)) << error;
    kvxhost::TransportOptions to;
    to.endpoint = bound;
    pipe_ = std::make_unique<kvxhost::TransportPipe>(&factory_, to, nullptr);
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
  std::unique_ptr<kvxhost::ServiceServer> server_;
  std::unique_ptr<kvxhost::TransportPipe> pipe_;
};

TEST_F(TransportPipeTest, RequestsAreReleasedOnSendAndAnswersReachTheSender) {
  struct Send {
    int32_t id, mode;
    const char* note;
  };
  const Send sends[] = {{7, commagent::CALL_SYNC, "sync"},
               {0, commagent::CALL_ONEWAY, "one-way"},
               {8, commagent::CALL_ASYNC, "async"}};
  for (const auto& s : sends) {
    HostMessage* request = Request(s.id, s.mode, s.note);
    EXPECT_EQ(pipe_->HandleMessage(request, &upstream_), 0);
    EXPECT_EQ(request->releases(), 1) << s.note;
  }
  ASSERT_TRUE(upstream_.WaitForKept(2));
  const auto answers = upstream_.kept();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(upstream_.last_sender(), pipe_.get());
  // One worker, no delay: answers come in the order of their requests.
  const Send expected[] = {sends[0], sends[2]};
  for (size_t i = 0; i < 2; ++i) {
    const HostMessage* a = answers[i];
    const int32_t type =
        a->IntAt(commagent::TAG_PACKET_TYPE, commagent::IDX_PACKET_TYPE);
    EXPECT_TRUE(type == commagent::PACKET_ANSWER ||
                type == commagent::PACKET_ANSWER_ALT);
    EXPECT_EQ(kvxtest::PacketIdOf(a), expected[i].id);
    EXPECT_EQ(kvxtest::CallModeOf(a), expected[i].mode);
    EXPECT_EQ(a->TextAt(kvxtest::kTagTie, 1), expected[i].note);
  }
  // Frames keep their order on one connection, so the one-way request sent
  // before the second answered one has been consumed by now.
  EXPECT_EQ(server_->stage().oneway_consumed, 1);
  const kvxhost::TransportCounters c = pipe_->counters();
  EXPECT_EQ(c.sync_requests, 1);
  EXPECT_EQ(c.oneway_requests, 1);
  EXPECT_EQ(c.async_requests, 1);
  EXPECT_EQ(c.delivered, 2);
  EXPECT_EQ(pipe_->wire().rejected(), 0);
}

TEST_F(TransportPipeTest, AfterStopAMessageHandedInIsReleasedAndRefused) {
  pipe_->Stop();
  HostMessage* request = Request(9, commagent::CALL_SYNC, "late");
  EXPECT_EQ(pipe_->HandleMessage(request, &upstream_), -1);
  EXPECT_EQ(request->releases(), 1);
  EXPECT_EQ(pipe_->counters().refused, 1);
}

// The agent takes a one-way request (its send answers 0) whatever becomes of
// the frame, so the pipe counts the one-way frames it could not deliver:
// here, those sent after the service went away, which the socket drops.
TEST_F(TransportPipeTest, OneWayFramesTheSocketDropsAreCounted) {
  server_->Stop();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pipe_->counters().disconnects == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pipe_->counters().disconnects, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY, "o"),
                                   &upstream_),
              0);
  }
  for (int i = 1; i <= 2; ++i) {
    pipe_->HandleMessage(Request(i, commagent::CALL_SYNC, "s"), &upstream_);
  }
  while (pipe_->counters().socket.would_block < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const kvxhost::TransportCounters c = pipe_->counters();
  EXPECT_EQ(c.socket.would_block, 5);
  EXPECT_EQ(c.oneway_undelivered, 3) << "only the one-way frames";

  pipe_->Stop();
  pipe_->HandleMessage(Request(0, commagent::CALL_ONEWAY, "after"),
                       &upstream_);
  EXPECT_EQ(pipe_->counters().oneway_undelivered, 4) << "refused after stop";
}

}  // namespace
