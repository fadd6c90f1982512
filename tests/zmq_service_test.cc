// The service over a real ROUTER socket, driven by a DEALER loop: every
// request's charge ends, whichever way the stage takes it (answered at
// once on the socket's thread, answered by a worker, answered late,
// dropped, consumed), and each answer is its own request's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commagent/message_fields.h"
#include "objects/message.h"
#include "support/wait.h"
#include "transport/wire_codec.h"
#include "transport/zmq/zmq_service.h"
#include "transport/zmq/zmq_socket_loop.h"

namespace {

using kvxhost::HostMessage;
using kvxhost::ZmqService;
using kvxhost::ZmqServiceOptions;

constexpr int kRequests = 600;
constexpr int kOnewayEvery = 7;  // every 7th request is one-way

struct StageCase {
  const char* what;
  int delay_us;
  double drop_percent;
  double late_percent;
};

// Encodes request `id`: one-way for every kOnewayEvery-th, else
// asynchronous, with a payload the answer must echo.
std::string Request(int id) {
  using namespace commagent;
  kvxhost::HostMsgFactory factory(/*recycle=*/false);
  HostMessage* m = factory.NewMessage();
  m->SetIntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE, 0);
  m->SetIntAt(TAG_PACKET_ID, IDX_PACKET_ID, id);
  m->SetIntAt(TAG_CALL_MODE, IDX_CALL_MODE,
              id % kOnewayEvery == 0 ? CALL_ONEWAY : CALL_ASYNC);
  m->SetTextAt(201, 0, ("payload-" + std::to_string(id)).c_str());
  std::string bytes;
  EXPECT_EQ(kvxhost::EncodeMessage(*m, &bytes), kvxhost::WireStatus::kOk);
  m->Release();
  return bytes;
}

// A service on loopback TCP whose stage answers after `delay_us` on
// `workers` threads (0: at once, on the socket's thread), with no jitter
// and quiet.
ZmqServiceOptions StageOptions(int workers, int delay_us) {
  ZmqServiceOptions o;
  o.endpoint = "tcp://127.0.0.1:*";
  o.stage.workers = workers;
  o.stage.delay_us = delay_us;
  o.stage.jitter_us = 0;
  o.stage.report = nullptr;
  return o;
}

// The test's DEALER. Requests are posted as soon as it has started, and a
// DEALER takes frames only once its connection has completed its
// handshake: until then they wait in its backlog, which is dropped when it
// stands still for send_timeout_ms (20 ms by default, less than a loaded
// machine under a sanitizer may take to connect). Here it waits far
// longer, so every request posted reaches the service.
kvxhost::ZmqSocketOptions DealerOptions() {
  kvxhost::ZmqSocketOptions o;
  o.send_timeout_ms = 10000;
  return o;
}

// Posts request `id` (see Request) on `dealer`.
bool PostRequest(kvxhost::ZmqSocketLoop& dealer, int id) {
  const std::string bytes = Request(id);
  kvxhost::ZmqSocketLoop::Parts parts;
  parts.emplace_back(bytes.data(), bytes.size());
  return dealer.Post(std::move(parts));
}

// Nothing is left charged to anyone: every request's charge has ended.
// The frames a peer's socket loop reads, kept from the loop's thread.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> frames;  // guarded by mutex

  int size() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(frames.size());
  }
};

void StartCollecting(kvxhost::ZmqSocketLoop& dealer, Collected* into) {
  dealer.Start(
      [into](kvxhost::ZmqSocketLoop::Parts& parts) {
        std::lock_guard<std::mutex> guard(into->mutex);
        for (zmq::message_t& part : parts) {
          into->frames.push_back(part.to_string());
        }
      },
      [](uint16_t, const std::string&) {});
}

// Each answer decodes, carries its own request's id and payload, and none
// comes twice; `ids` gets the ids answered.
void ExpectWholeAnswers(const std::vector<std::string>& frames,
                        kvxhost::HostMsgFactory* factory, std::set<int>* ids) {
  kvxhost::WireDecoder decoder;
  for (const std::string& frame : frames) {
    HostMessage* answer = nullptr;
    ASSERT_EQ(decoder.Decode(frame.data(), frame.size(), factory, &answer),
              kvxhost::WireStatus::kOk);
    const int id =
        answer->IntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID);
    EXPECT_EQ(answer->TextAt(201, 0), "payload-" + std::to_string(id));
    EXPECT_TRUE(ids->insert(id).second) << "twice: " << id;
    answer->Release();
  }
}

void ExpectBooksClosed(const kvxhost::ZmqServiceCounters& counts) {
  EXPECT_EQ(counts.budget.messages, 0);
  EXPECT_EQ(counts.budget.bytes, 0);
  EXPECT_EQ(counts.budget.peers, 0);
  EXPECT_EQ(counts.budget.accounts, 0);
}

TEST(ZmqServiceBooksTest, EveryChargeEndsWhicheverWayTheStageTakesIt) {
  const StageCase cases[] = {
      {"answered at once", 0, 0, 0},
      {"answered by a worker", 200, 0, 0},
      {"at once, a share late on a worker", 0, 0, 25},
      {"at once, a share dropped", 0, 20, 0},
      {"by a worker, a share dropped", 200, 20, 0},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.what);
    kvxhost::HostMsgFactory factory(/*recycle=*/true);
    ZmqServiceOptions o = StageOptions(2, c.delay_us);
    o.stage.drop_percent = c.drop_percent;
    o.stage.late_percent = c.late_percent;
    o.stage.late_delay_ms = 5;
    ZmqService server(&factory, o);
    std::string bound, error;
    ASSERT_TRUE(server.Open(&bound, &error)) << error;

    zmq::context_t context(1);
    kvxhost::ZmqSocketLoop dealer(&context, zmq::socket_type::dealer,
                               DealerOptions());
    ASSERT_TRUE(dealer.Connect(bound, &error)) << error;
    Collected collected;
    StartCollecting(dealer, &collected);
    int calls = 0;  // requests that expect an answer
    for (int id = 1; id <= kRequests; ++id) {
      ASSERT_TRUE(PostRequest(dealer, id));
      if (id % kOnewayEvery != 0) ++calls;
    }
    // Those the stage drops by design are known once it has them all.
    auto expected = [&]() {
      return server.counters().requests == kRequests
                 ? calls - static_cast<int>(server.stage().dropped.load())
                 : calls;
    };
    kvxtest::WaitUntil([&] {
      return collected.size() >= expected() &&
             server.counters().requests >= kRequests;
    });
    dealer.Stop();

    std::set<int> answered;
    ExpectWholeAnswers(collected.frames, &factory, &answered);
    for (const int id : answered) EXPECT_NE(id % kOnewayEvery, 0) << id;
    const int dropped = static_cast<int>(server.stage().dropped.load());
    EXPECT_EQ(static_cast<int>(collected.frames.size()), calls - dropped);
    if (c.drop_percent > 0) {
      EXPECT_GT(dropped, 0);
    } else {
      EXPECT_EQ(dropped, 0);
    }
    if (c.late_percent > 0) {
      EXPECT_GT(server.stage().late, 0);
    }

    // The last charges end as libzmq frees the answers it wrote.
    kvxtest::WaitUntil(
        [&] { return server.counters().budget.messages == 0; },
        std::chrono::milliseconds(2000));
    const kvxhost::ZmqServiceCounters counts = server.counters();
    EXPECT_EQ(counts.requests, kRequests);
    EXPECT_EQ(counts.answers, calls - dropped);
    EXPECT_EQ(counts.budget.refused_total, 0);
    ExpectBooksClosed(counts);
    EXPECT_GT(counts.budget.peak_messages, 0);
    server.Stop();
  }
}

// A request handed to a worker whose answer cannot be made (the factory
// gives no message) still ends its charge: the peer's books return to zero
// and nothing stays parked.
TEST(ZmqServiceBooksTest, AWorkerThatCannotMakeAnAnswerEndsItsCharge) {
  constexpr int kCalls = 10;
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  // The delay is long enough that every request is parked, and the factory
  // told to fail, before the first answer is due.
  ZmqService server(&factory, StageOptions(1, 300000));
  std::string bound, error;
  ASSERT_TRUE(server.Open(&bound, &error)) << error;

  zmq::context_t context(1);
  kvxhost::ZmqSocketLoop dealer(&context, zmq::socket_type::dealer,
                             DealerOptions());
  ASSERT_TRUE(dealer.Connect(bound, &error)) << error;
  std::atomic<int> answers{0};
  dealer.Start([&](kvxhost::ZmqSocketLoop::Parts&) { ++answers; },
               [](uint16_t, const std::string&) {});
  for (int id = 1; id <= kCalls; ++id) {
    ASSERT_TRUE(PostRequest(dealer, id * kOnewayEvery + 1));  // all calls
  }
  kvxtest::WaitUntil([&] { return server.counters().requests >= kCalls; });
  ASSERT_EQ(server.counters().requests, kCalls);
  EXPECT_EQ(server.counters().budget.messages, kCalls);
  // The workers' answers are the service's only messages from here on.
  factory.fail_next_create(kCalls);
  // A failure is counted just before its charge ends: the books are read
  // once both have caught up.
  kvxtest::WaitUntil([&] {
    return server.stage().answer_failures >= kCalls &&
           server.counters().budget.messages == 0;
  });
  EXPECT_EQ(server.stage().answer_failures, kCalls);
  const kvxhost::ZmqServiceCounters counts = server.counters();
  EXPECT_EQ(counts.answers, 0);
  EXPECT_EQ(answers.load(), 0);
  ExpectBooksClosed(counts);
  dealer.Stop();
  server.Stop();
  EXPECT_EQ(factory.alive(), 0);
}

}  // namespace

namespace {

// Answers libzmq has written give their peer's budget back while the
// service is idle, without anyone reading its books: a peer allowed
// kBudget calls in flight that makes kBudget calls, reads every answer and
// after a pause makes kBudget more is never refused.
TEST(ZmqServiceBooksTest, AnswersWrittenFreeTheirBudgetWhileTheServiceIsIdle) {
  constexpr int kBudget = 8;
  constexpr int kBursts = 3;
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  ZmqServiceOptions o = StageOptions(1, 0);
  o.budget.peer_messages = kBudget;
  ZmqService server(&factory, o);
  std::string bound, error;
  ASSERT_TRUE(server.Open(&bound, &error)) << error;

  zmq::context_t context(1);
  kvxhost::ZmqSocketLoop dealer(&context, zmq::socket_type::dealer,
                                DealerOptions());
  ASSERT_TRUE(dealer.Connect(bound, &error)) << error;
  std::atomic<int> answers{0};
  dealer.Start([&](kvxhost::ZmqSocketLoop::Parts&) { ++answers; },
               [](uint16_t, const std::string&) {});
  for (int burst = 1; burst <= kBursts; ++burst) {
    SCOPED_TRACE(burst);
    for (int i = 0; i < kBudget; ++i) {
      ASSERT_TRUE(PostRequest(dealer, (burst * kBudget + i) * kOnewayEvery + 1));
    }
    kvxtest::WaitUntil([&] { return answers.load() >= burst * kBudget; });
    ASSERT_EQ(answers.load(), burst * kBudget);
    // Idle: nothing arrives that would wake the service's thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const kvxhost::ZmqServiceCounters counts = server.counters();
  EXPECT_EQ(counts.budget.refused_total, 0);
  EXPECT_EQ(counts.answers, kBursts * kBudget);
  ExpectBooksClosed(counts);
  dealer.Stop();
  server.Stop();
}

}  // namespace

namespace {

// Answers made at once go to libzmq in groups, all but each peer's last of
// a group as constant bytes that the last one's return gives back
// (zmq_charges.h). Two ways that can go wrong, each shown here with one
// peer sending far more than a group at once:
//   * a frame given back before libzmq has written it is reused while its
//     bytes wait to be sent, and an answer arrives with another's bytes;
//   * a peer that goes while answers wait for it (in libzmq's pipe or in
//     the socket loop's backlog) leaves charges that never end.
constexpr int kGroupCalls = 4000;

// A peer that sends kGroupCalls calls and reads every answer: each is
// whole, its own call's, and comes once.
void ReadEveryAnswer(const std::string& bound,
                     kvxhost::HostMsgFactory* factory) {
  zmq::context_t context(1);
  kvxhost::ZmqSocketOptions peer = DealerOptions();
  peer.max_queued = 2 * kGroupCalls;
  peer.send_hwm = 2 * kGroupCalls;
  kvxhost::ZmqSocketLoop dealer(&context, zmq::socket_type::dealer, peer);
  std::string error;
  ASSERT_TRUE(dealer.Connect(bound, &error)) << error;
  Collected collected;
  StartCollecting(dealer, &collected);
  for (int id = 1; id <= kGroupCalls; ++id) {
    ASSERT_TRUE(PostRequest(dealer, id * kOnewayEvery + 1));  // all calls
  }
  kvxtest::WaitUntil([&] { return collected.size() >= kGroupCalls; });
  dealer.Stop();
  ASSERT_EQ(static_cast<int>(collected.frames.size()), kGroupCalls);
  std::set<int> answered;
  ExpectWholeAnswers(collected.frames, factory, &answered);
}

// A peer that sends kGroupCalls calls and never reads: its receive queue
// of one answer and then the connection's buffers fill, and the rest wait
// in the service's backlog. It goes once the service has every request.
void LeaveEveryAnswerUnread(const std::string& bound, ZmqService* server) {
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvhwm, 1);
  dealer.connect(bound);
  for (int id = 1; id <= kGroupCalls; ++id) {
    const std::string bytes = Request(id * kOnewayEvery + 1);  // calls
    ASSERT_TRUE(dealer.send(zmq::buffer(bytes), zmq::send_flags::none));
  }
  kvxtest::WaitUntil(
      [&] { return server->counters().requests >= kGroupCalls; });
  EXPECT_EQ(server->counters().requests, kGroupCalls);
  EXPECT_GT(server->counters().socket.waited, 0);
}

TEST(ZmqServiceBooksTest, AnswersLentInGroupsArriveWholeAndEndTheirCharges) {
  struct GroupCase {
    const char* what;
    bool read;     // the peer reads every answer, else it goes unread
    int send_hwm;  // the service's: small, so answers wait in its backlog
  };
  const GroupCase cases[] = {
      {"read, answers flowing", true, 1000},
      {"read, answers backed up", true, 8},
      {"gone unread, answers backed up", false, 8},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    kvxhost::HostMsgFactory factory(/*recycle=*/true);
    ZmqServiceOptions o = StageOptions(1, 0);
    o.socket.send_hwm = c.send_hwm;
    o.budget.peer_messages = 2 * kGroupCalls;
    o.budget.total_messages = 2 * kGroupCalls;
    ZmqService server(&factory, o);
    std::string bound, error;
    ASSERT_TRUE(server.Open(&bound, &error)) << error;
    if (c.read) {
      ReadEveryAnswer(bound, &factory);
    } else {
      LeaveEveryAnswerUnread(bound, &server);
    }
    // The peer has gone: every charge ends.
    kvxtest::WaitUntil(
        [&] {
          const kvxhost::ZmqServiceCounters counts = server.counters();
          return counts.budget.messages == 0 && counts.budget.peers == 0;
        },
        std::chrono::milliseconds(5000));
    const kvxhost::ZmqServiceCounters counts = server.counters();
    EXPECT_EQ(counts.requests, kGroupCalls);
    EXPECT_EQ(counts.answers, kGroupCalls);
    EXPECT_EQ(counts.budget.refused_total, 0);
    ExpectBooksClosed(counts);
    if (!c.read) {
      EXPECT_GT(counts.socket.unroutable, 0);
    }
    server.Stop();
  }
}

}  // namespace

namespace {

// Whether a TCP connection to 127.0.0.1:`port` is accepted (by the kernel,
// for a listening socket, before anyone calls accept).
bool LoopbackAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// Stop returns only once the socket has let go of its endpoint (libzmq
// closes a listener on its own threads, after zmq_close has returned):
// nothing accepts a connection there afterwards, so a host that connects
// then finds no service (rather than a handshake with one that is going)
// and counts its requests not delivered. Round after round, and a service
// started again at once binds the same endpoint.
TEST(ZmqServiceStopTest, AStoppedServiceHasLetGoOfItsEndpoint) {
  kvxhost::HostMsgFactory factory(/*recycle=*/true);
  ZmqServiceOptions options = StageOptions(1, 0);
  std::string bound, error;
  auto service = std::make_unique<ZmqService>(&factory, options);
  ASSERT_TRUE(service->Open(&bound, &error)) << error;
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  options.endpoint = bound;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(LoopbackAccepts(port)) << "listening while open";
    service->Stop();
    EXPECT_FALSE(LoopbackAccepts(port)) << "still listening after Stop";
    service = std::make_unique<ZmqService>(&factory, options);
    ASSERT_TRUE(service->Open(&error)) << error;
  }
  service->Stop();
  EXPECT_EQ(factory.alive(), 0);
}

}  // namespace
