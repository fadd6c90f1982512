// One suite over every transport kind: the host side and the service side
// made through the registry (MakeHostTransport, MakeServiceTransport) in
// the same process, held to what transport.h promises whatever carries the
// frames: every request released once, on the caller's thread; answers
// reach only the component that asked, also when two components' packet
// ids overlap; a call that cannot be sent is answered at once with
// fail_fast, and only then; after Stop a host refuses a message and
// answers nothing, and a service takes nothing; both sides' books balance.
// A new kind gets the suite by adding its Kit below.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "commagent/message_fields.h"
#include "support/doubles.h"
#include "support/nats_server.h"
#include "support/wait.h"
#include "transport/nats/nats_options.h"
#include "transport/nats/nats_service.h"
#include "transport/not_delivered.h"
#include "transport/registry.h"
#include "transport/zmq/zmq_pipe.h"
#include "transport/zmq/zmq_service.h"

namespace {

using kvxhost::HostMessage;
using kvxhost::HostTransport;
using namespace commagent;

// What the suite needs of one kind: the options of its service, and those
// of a host that sends to it (or to nobody).
class Kit {
 public:
  virtual ~Kit() = default;
  virtual const char* kind() const = 0;
  // Starts the service through the registry (one stage worker, no delay);
  // false with the reason.
  bool StartService(kvxhost::HostMsgFactory* factory, std::string* error) {
    if (!Prepare(error)) return false;
    service_ = kvxhost::MakeServiceTransport(kind(), factory, Options());
    if (service_ == nullptr) {
      *error = std::string("no service of kind ") + kind();
      return false;
    }
    return service_->Open(error);
  }
  void StopService() {
    if (service_) service_->Stop();
  }
  kvxhost::ServiceTransport* service() const { return service_.get(); }
  // The options of a host transport to the service, or, with no service
  // started, to a place where nobody serves.
  virtual const kvxhost::TransportOptions& HostOptions(int fail_fast) = 0;
  // The kind's own rows that count answers no call of the host is owed
  // (none must come on a clean run), and calls nobody served ("": the
  // kind does not count them apart).
  virtual const char* StrayAnswersRow() const = 0;
  virtual const char* NobodyServedRow() const = 0;

 protected:
  // What the service needs started first (a server); false with the reason.
  virtual bool Prepare(std::string* error) {
    (void)error;
    return true;
  }
  virtual const kvxhost::ServiceOptions& Options() = 0;
  // The kind's service options with the suite's stage.
  template <typename Options>
  static Options WithStage(Options options) {
    options.stage.workers = 1;
    options.stage.delay_us = 0;
    options.stage.jitter_us = 0;
    options.stage.report = nullptr;
    return options;
  }

 private:
  std::unique_ptr<kvxhost::ServiceTransport> service_;
};

class ZmqKit final : public Kit {
 public:
  const char* kind() const override { return "zmq"; }
  const char* StrayAnswersRow() const override { return "undeliverable"; }
  const char* NobodyServedRow() const override { return ""; }
  const kvxhost::TransportOptions& HostOptions(int fail_fast) override {
    if (service() != nullptr) {
      host_.endpoint = service()->books().endpoint;
    } else {
      // A port whose service stopped before the host connects.
      kvxhost::HostMsgFactory factory;
      const auto gone =
          kvxhost::MakeServiceTransport(kind(), &factory, Options());
      std::string error;
      EXPECT_TRUE(gone->Open(&error)) << error;
      host_.endpoint = gone->books().endpoint;
      gone->Stop();
    }
    host_.fail_fast = fail_fast;
    host_.connect_timeout_ms = 5000;
    return host_;
  }

 protected:
  const kvxhost::ServiceOptions& Options() override {
    kvxhost::ZmqServiceOptions so;
    so.endpoint = "tcp://127.0.0.1:*";
    service_options_ = WithStage(so);
    return service_options_;
  }

 private:
  kvxhost::ZmqServiceOptions service_options_;
  kvxhost::ZmqPipeOptions host_;
};

class NatsKit final : public Kit {
 public:
  const char* kind() const override { return "nats"; }
  const char* StrayAnswersRow() const override { return "unmatched"; }
  const char* NobodyServedRow() const override { return "no_responders"; }
  const kvxhost::TransportOptions& HostOptions(int fail_fast) override {
    std::string error;
    EXPECT_TRUE(Prepare(&error)) << error;
    host_.fail_fast = fail_fast;
    return host_;
  }

 protected:
  // Nobody serves the subject until a service starts: the server answers
  // a call with "no responders".
  bool Prepare(std::string* error) override {
    if (!server_.url().empty()) return true;
    if (!server_.Start()) {
      *error = server_.error();
      return false;
    }
    host_.servers = server_.url();
    host_.service = "contract";
    host_.connect_timeout_ms = 2000;
    return true;
  }
  const kvxhost::ServiceOptions& Options() override {
    kvxhost::NatsServiceOptions so;
    so.nats = host_;
    so.stage.type3_percent = 0;
    service_options_ = WithStage(so);
    return service_options_;
  }

 private:
  kvxtest::NatsServer server_;
  kvxhost::NatsOptions host_;
  kvxhost::NatsServiceOptions service_options_;
};

// The kind's own row `name` of `books`; -1 when it has none.
int64_t OwnRow(const kvxhost::HostBooks& books, const std::string& name) {
  for (const kvxhost::BooksRow& row : books.own) {
    if (name == row.name) return row.value;
  }
  return -1;
}

std::unique_ptr<Kit> MakeKit(const std::string& kind) {
  if (kind == "zmq") return std::make_unique<ZmqKit>();
  return std::make_unique<NatsKit>();
}

class TransportContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { kit_ = MakeKit(GetParam()); }

  void TearDown() override {
    if (host_) host_->Stop();
    kit_->StopService();
    for (auto* c : {&a_, &b_}) c->ReleaseKept();
    for (auto* f : {&factory_, &service_factory_}) {
      EXPECT_EQ(f->alive(), 0);
      EXPECT_EQ(f->double_releases(), 0);
    }
  }

  // The host transport, opened; with a service, connected to it.
  void OpenHost(bool with_service, int fail_fast = 0) {
    std::string error;
    if (with_service) {
      ASSERT_TRUE(kit_->StartService(&service_factory_, &error)) << error;
    }
    const kvxhost::TransportOptions& options = kit_->HostOptions(fail_fast);
    host_ = kvxhost::MakeHostTransport(GetParam(), &factory_, options,
                                       nullptr);
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->Open(&error)) << error;
    if (with_service) {
      ASSERT_TRUE(host_->WaitConnected(5000));
    }
  }

  HostMessage* Request(int32_t packet_id, int32_t mode, int32_t tie) {
    HostMessage* m = factory_.NewMessage();
    m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, 0);
    m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, packet_id);
    m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE, mode);
    m->SetIntAt(kvxtest::kTagTie, 0, tie);
    return m;
  }

  HostMessage* Registration() {
    HostMessage* m = factory_.NewMessage();
    m->SetTextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY, "contract#1");
    return m;
  }

  std::unique_ptr<Kit> kit_;
  // Not recycled: a released message stays readable for its release count.
  kvxhost::HostMsgFactory factory_;
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  kvxtest::ScriptedPipe a_{"component-a"}, b_{"component-b"};
  std::unique_ptr<HostTransport> host_;
};

// Each request is released once before HandleMessage returns; the answers
// of the calls come back to their sender, from the transport, carrying
// what their requests carried; a one-way send gets none.
TEST_P(TransportContract, RequestsAreReleasedOnSendAndAnswersReachTheSender) {
  OpenHost(/*with_service=*/true);
  const struct {
    int32_t id, mode;
  } sends[] = {{7, CALL_SYNC}, {0, CALL_ONEWAY}, {8, CALL_ASYNC}};
  for (const auto& s : sends) {
    HostMessage* request = Request(s.id, s.mode, 100 + s.id);
    EXPECT_EQ(host_->HandleMessage(request, &a_), 0);
    EXPECT_EQ(request->releases(), 1) << s.mode;
  }
  ASSERT_TRUE(a_.WaitForKept(2));
  host_->WaitQuiet(50, 2000);
  const std::vector<HostMessage*> answers = a_.kept();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(a_.last_sender(), host_.get());
  // One worker, no delay: answers come in the order of their requests.
  const int32_t expected[] = {7, 8};
  for (size_t i = 0; i < 2; ++i) {
    const HostMessage* answer = answers[i];
    const int32_t type = answer->IntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE);
    EXPECT_TRUE(type == PACKET_ANSWER || type == PACKET_ANSWER_ALT) << type;
    EXPECT_EQ(kvxtest::PacketIdOf(answer), expected[i]);
    EXPECT_EQ(kvxtest::CallModeOf(answer), i == 0 ? CALL_SYNC : CALL_ASYNC);
    EXPECT_EQ(kvxtest::TieOf(answer), 100 + expected[i]);
    EXPECT_FALSE(kvxhost::IsNotDelivered(*answer));
  }
  // The one-way request, sent before the second call, was consumed before
  // it was answered.
  EXPECT_EQ(kit_->service()->books().stage.oneway_consumed, 1);
  EXPECT_EQ(b_.calls(), 0);
  const kvxhost::HostBooks books = host_->books();
  EXPECT_EQ(books.sync_requests, 1);
  EXPECT_EQ(books.async_requests, 1);
  EXPECT_EQ(books.oneway_requests, 1);
  EXPECT_EQ(books.delivered, 2);
  EXPECT_EQ(books.wire.rejected(), 0);
}

// Two components count their packet ids from 1 alike: each gets the
// answers to its own requests, once each, and none of the other's.
TEST_P(TransportContract, TwoComponentsWithOverlappingIdsGetOnlyTheirOwn) {
  OpenHost(/*with_service=*/true);
  constexpr int kIds = 50;
  kvxtest::ScriptedPipe* const components[] = {&a_, &b_};
  for (int id = 1; id <= kIds; ++id) {
    const int32_t mode = id % 2 ? CALL_ASYNC : CALL_SYNC;
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(host_->HandleMessage(Request(id, mode, 1000 * (c + 1) + id),
                                     components[c]),
                0);
    }
  }
  for (int c = 0; c < 2; ++c) ASSERT_TRUE(components[c]->WaitForKept(kIds));
  host_->WaitQuiet(50, 2000);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(components[c]->GetName());
    const std::vector<HostMessage*> answers = components[c]->kept();
    ASSERT_EQ(answers.size(), size_t{kIds});
    std::vector<bool> seen(kIds + 1, false);
    for (const HostMessage* answer : answers) {
      const int32_t id = kvxtest::PacketIdOf(answer);
      ASSERT_TRUE(id >= 1 && id <= kIds) << id;
      EXPECT_FALSE(seen[id]) << id << " twice";
      seen[id] = true;
      EXPECT_EQ(kvxtest::TieOf(answer), 1000 * (c + 1) + id) << "not its own";
      EXPECT_EQ(kvxtest::CallModeOf(answer), id % 2 ? CALL_ASYNC : CALL_SYNC);
    }
    EXPECT_EQ(components[c]->last_sender(), host_.get());
  }
  const kvxhost::HostBooks books = host_->books();
  EXPECT_EQ(books.delivered, 2 * kIds);
  EXPECT_EQ(books.components, 2);
  EXPECT_EQ(OwnRow(books, kit_->StrayAnswersRow()), 0);
}

// Nobody serves: a call goes nowhere. With fail_fast it is answered by the
// transport with the not-delivered mark, its own packet id and mode and no
// payload; without, nothing comes and its caller waits for its timeout.
// Either way it is counted.
TEST_P(TransportContract, ACallNobodyTakesIsAnsweredAtOnceOnlyWithFailFast) {
  for (const int fail_fast : {0, 1}) {
    SCOPED_TRACE(fail_fast ? "fail_fast" : "default");
    OpenHost(/*with_service=*/false, fail_fast);
    for (const auto& call : {std::pair{5, CALL_SYNC}, std::pair{6, CALL_ASYNC}}) {
      HostMessage* request = Request(call.first, call.second, call.first);
      host_->HandleMessage(request, &a_);
      EXPECT_EQ(request->releases(), 1);
    }
    ASSERT_TRUE(kvxtest::WaitUntil(
        [&] { return host_->books().not_delivered == 2; }));
    const size_t answers = fail_fast ? 2 : 0;
    ASSERT_TRUE(a_.WaitForKept(answers));
    EXPECT_FALSE(a_.WaitForKept(answers + 1, std::chrono::milliseconds(20)));
    for (const HostMessage* answer : a_.kept()) {
      EXPECT_TRUE(kvxhost::IsNotDelivered(*answer));
      EXPECT_EQ(answer->IntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE), PACKET_ANSWER);
      EXPECT_EQ(kvxtest::CallModeOf(answer),
                kvxtest::PacketIdOf(answer) == 5 ? CALL_SYNC : CALL_ASYNC);
      EXPECT_EQ(answer->FindItem(kvxtest::kTagTie), nullptr) << "no payload";
    }
    const kvxhost::HostBooks books = host_->books();
    EXPECT_EQ(books.fail_fast_answers, fail_fast ? 2 : 0);
    EXPECT_EQ(books.delivered, 0);
    if (*kit_->NobodyServedRow() != '\0') {
      EXPECT_EQ(OwnRow(books, kit_->NobodyServedRow()), 2);
    }
    host_->Stop();
    a_.ReleaseKept();
    host_.reset();
  }
}

// After Stop a message handed in is released and refused, and even with
// fail_fast nothing is answered: the component may be on its way out.
TEST_P(TransportContract, AfterStopAMessageIsReleasedAndRefused) {
  OpenHost(/*with_service=*/true, /*fail_fast=*/1);
  host_->Stop();
  for (const int32_t mode : {CALL_SYNC, CALL_ONEWAY}) {
    HostMessage* request = Request(9, mode, 9);
    EXPECT_EQ(host_->HandleMessage(request, &a_), -1);
    EXPECT_EQ(request->releases(), 1);
  }
  const kvxhost::HostBooks books = host_->books();
  EXPECT_EQ(books.refused, 2);
  EXPECT_EQ(books.oneway_undelivered, 1);
  EXPECT_EQ(books.not_delivered, 0);
  EXPECT_EQ(a_.calls(), 0);
}

// The books of a clean run balance: what was handed in by mode, every
// frame sent and every answer that came back delivered, nothing refused
// or rejected, no connection lost; the books are the kind's and name where
// it sent. Over ZeroMQ a synchronous call goes on its caller's own socket
// once that has connected (on a slow run, some of these do): counted once
// all the same.
TEST_P(TransportContract, TheBooksOfACleanRunBalance) {
  OpenHost(/*with_service=*/true);
  EXPECT_EQ(host_->HandleMessage(Registration(), &a_), 0);
  constexpr int kEach = 10;
  for (int id = 1; id <= kEach; ++id) {
    for (const int32_t mode : {CALL_SYNC, CALL_ASYNC, CALL_ONEWAY}) {
      EXPECT_EQ(host_->HandleMessage(
                    Request(mode == CALL_ONEWAY ? 0 : id, mode, id), &a_),
                0);
    }
  }
  ASSERT_TRUE(a_.WaitForKept(2 * kEach));
  host_->WaitQuiet(50, 2000);
  host_->Stop();
  const kvxhost::HostBooks b = host_->books();
  EXPECT_EQ(b.kind, GetParam());
  EXPECT_FALSE(b.endpoint.empty());
  EXPECT_EQ(b.endpoints, 1);
  EXPECT_EQ(b.registered_key, "contract#1");
  EXPECT_EQ(b.registrations, 1);
  EXPECT_EQ(b.sync_requests, kEach);
  EXPECT_EQ(b.async_requests, kEach);
  EXPECT_EQ(b.oneway_requests, kEach);
  EXPECT_EQ(b.other_requests, 0);
  EXPECT_EQ(b.sent, 1 + 3 * kEach);
  EXPECT_EQ(b.delivered, 2 * kEach);
  EXPECT_EQ(b.frames_received, b.delivered);
  EXPECT_EQ(static_cast<int64_t>(a_.kept().size()), b.delivered);
  for (const int64_t none : {b.encode_failures, b.refused, b.not_delivered,
                             b.fail_fast_answers, b.oneway_undelivered,
                             b.dropped, b.wire.rejected(), b.disconnects,
                             b.reconnects}) {
    EXPECT_EQ(none, 0);
  }
  EXPECT_GE(b.connects, 1);
  EXPECT_FALSE(b.own.empty());

  // The service's side of the same run, read after its Stop.
  kit_->StopService();
  const kvxhost::ServiceBooks s = kit_->service()->books();
  EXPECT_EQ(s.kind, GetParam());
  EXPECT_EQ(s.frames, b.sent) << "every frame sent was taken";
  // The registration is among the requests where the stage keeps its row.
  EXPECT_EQ(s.requests, 3 * kEach + (s.stage_registrations ? 1 : 0));
  EXPECT_EQ(s.registrations, 1);
  EXPECT_EQ(s.stage.sync_requests, kEach);
  EXPECT_EQ(s.stage.async_requests, kEach);
  EXPECT_EQ(s.stage.oneway_consumed, kEach);
  EXPECT_EQ(s.stage.answered, 2 * kEach);
  EXPECT_EQ(s.answers, b.frames_received);
  for (const int64_t none : std::initializer_list<int64_t>{
           s.no_message, s.encode_failures, s.wire.rejected(), s.stage.dropped,
        s.stage.discarded, s.stage.queue_full, s.stage.answer_failures}) {
    EXPECT_EQ(none, 0);
  }
  // The summary's lines say where it served.
  ASSERT_FALSE(s.lines.empty());
  EXPECT_NE(s.lines[0].find(s.endpoint), std::string::npos) << s.lines[0];
}

// A service that has stopped takes nothing more: a call sent after its
// Stop reaches no stage and is answered by nobody, and its books stay as
// they were. A second Stop changes nothing.
TEST_P(TransportContract, AfterStopAServiceTakesNothing) {
  OpenHost(/*with_service=*/true);
  EXPECT_EQ(host_->HandleMessage(Request(1, CALL_SYNC, 1), &a_), 0);
  ASSERT_TRUE(a_.WaitForKept(1)) << "served before its Stop";
  kit_->StopService();
  const kvxhost::ServiceBooks before = kit_->service()->books();
  for (int32_t id = 2; id <= 4; ++id) {
    host_->HandleMessage(Request(id, id == 3 ? CALL_ONEWAY : CALL_SYNC, id),
                         &a_);
  }
  EXPECT_FALSE(a_.WaitForKept(2, std::chrono::milliseconds(200)));
  kit_->StopService();
  const kvxhost::ServiceBooks after = kit_->service()->books();
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(after.answers, before.answers);
  EXPECT_EQ(after.stage.sync_requests, 1);
  EXPECT_EQ(after.stage.oneway_consumed, 0);
  EXPECT_EQ(after.stage.answered, 1);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TransportContract,
                         ::testing::Values("zmq", "nats"),
                         [](const auto& info) {
                           return std::string(info.param);
                         });

}  // namespace
