// The socket loop: one thread owns a ZeroMQ socket, others post to it.
// Every case runs over loopback TCP or ipc in the build tree, waits for what
// it expects with a deadline, and stops its loops itself.
#include "transport/zmq/zmq_socket_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace kvxtest {
namespace {

using kvxhost::ZmqSocketLoop;
using kvxhost::ZmqSocketOptions;

ZmqSocketLoop::Parts Frames(const std::vector<std::string>& texts) {
  ZmqSocketLoop::Parts parts;
  for (const std::string& t : texts) parts.emplace_back(t.data(), t.size());
  return parts;
}

// What a loop's callbacks saw, read by the test thread; every callback
// announces its change on `changed`.
struct Seen {
  Condition changed;
  std::mutex& mutex = changed.mutex();
  std::vector<std::vector<std::string>> messages;  // guarded by mutex
  std::vector<uint16_t> events;                    // guarded by mutex

  ZmqSocketLoop::OnMessage OnMessage() {
    return [this](ZmqSocketLoop::Parts& parts) {
      std::vector<std::string> texts;
      for (auto& p : parts) texts.push_back(p.to_string());
      {
        std::lock_guard<std::mutex> guard(mutex);
        messages.push_back(texts);
      }
      changed.Notify();
    };
  }
  ZmqSocketLoop::OnEvent OnEvent() {
    return [this](uint16_t event, const std::string&) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
      }
      changed.Notify();
    };
  }
  size_t message_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return messages.size();
  }
  bool saw_event(uint16_t event) {
    std::lock_guard<std::mutex> guard(mutex);
    return SawLocked(event);
  }
  // Blocks until exactly `n` messages have come (at most kWaitLimit).
  bool WaitForMessages(size_t n) {
    return changed.WaitUntil([&] { return messages.size() == n; });
  }
  bool WaitForEvent(uint16_t event) {
    return changed.WaitUntil([&] { return SawLocked(event); });
  }

 private:
  bool SawLocked(uint16_t event) const {
    for (uint16_t e : events) {
      if (e == event) return true;
    }
    return false;
  }
};

// Counters of a loop since a snapshot.
kvxhost::ZmqSocketLoopCounters Since(const kvxhost::ZmqSocketLoopCounters& now,
                                  const kvxhost::ZmqSocketLoopCounters& base) {
  kvxhost::ZmqSocketLoopCounters d;
  d.sent = now.sent - base.sent;
  d.would_block = now.would_block - base.would_block;
  d.unroutable = now.unroutable - base.unroutable;
  d.queue_full = now.queue_full - base.queue_full;
  d.after_stop = now.after_stop - base.after_stop;
  d.received = now.received - base.received;
  return d;
}

class ZmqSocketLoopTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A ROUTER bound to the parameter's kind of endpoint, and a DEALER
  // connected to it, both started, with one message through to show the
  // connection is complete. The counters are snapshot afterwards.
  void Pair() {
    std::string error;
    const std::string kind = GetParam();
    const std::string endpoint =
        kind == "tcp" ? "tcp://127.0.0.1:*"
                      : "ipc://" + std::string(::testing::TempDir()) +
                            "kvx-socket-loop-" + std::to_string(getpid());
    ASSERT_TRUE(router.Bind(endpoint, &bound, &error)) << error;
    ASSERT_NE(bound.find(kind + "://"), std::string::npos) << bound;
    if (kind == "tcp") {
      EXPECT_EQ(bound.find(":*"), std::string::npos) << "port not resolved";
    }
    ASSERT_TRUE(dealer.Connect(bound, &error)) << error;
    router.Start(at_router.OnMessage(), at_router.OnEvent());
    dealer.Start(at_dealer.OnMessage(), at_dealer.OnEvent());
    // A DEALER takes frames only once its connection has completed its
    // handshake; until then a send is dropped (counted would_block). So a
    // probe is sent, one at a time, until one arrives.
    bool through = false;
    int64_t probes = 0;
    for (int attempt = 0; attempt < 500 && !through; ++attempt) {
      const int64_t dropped = dealer.counters().would_block;
      ASSERT_TRUE(dealer.Post(Frames({"probe"})));
      ++probes;
      ASSERT_TRUE(WaitUntil([&] {
        return at_router.message_count() > 0 ||
               dealer.counters().would_block > dropped;
      }));
      through = at_router.message_count() > 0;
      // Dropped: the next probe goes once the handshake has completed.
      if (!through) {
        ASSERT_TRUE(at_dealer.WaitForEvent(ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
      }
    }
    ASSERT_TRUE(through) << "the dealer never got through";
    EXPECT_TRUE(at_dealer.saw_event(ZMQ_EVENT_CONNECTED));
    // A probe is counted, sent or dropped, once its send has returned,
    // which may be after the router read it: the bases below are taken
    // once every probe is counted, so that none is counted after them.
    ASSERT_TRUE(WaitUntil([&] {
      const kvxhost::ZmqSocketLoopCounters c = dealer.counters();
      return c.sent + c.would_block >= probes;
    }));
    {
      std::lock_guard<std::mutex> guard(at_router.mutex);
      at_router.messages.clear();
    }
    dealer_base = dealer.counters();
    router_base = router.counters();
  }

  zmq::context_t context{1};
  ZmqSocketOptions options;
  // Declared before the loops, so that the loops' threads are joined
  // before what their callbacks write to ends.
  Seen at_router, at_dealer;
  ZmqSocketLoop router{&context, zmq::socket_type::router, options};
  ZmqSocketLoop dealer{&context, zmq::socket_type::dealer, options};
  std::string bound;
  kvxhost::ZmqSocketLoopCounters dealer_base, router_base;
};

// A message posted on one side arrives whole on the other, and the ROUTER's
// reply to the identity it came from finds its way back.
TEST_P(ZmqSocketLoopTest, PostedFramesArriveWholeBothWays) {
  Pair();
  ASSERT_TRUE(dealer.Post(Frames({"hello", "", "three"})));
  ASSERT_TRUE(at_router.WaitForMessages(1));
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> guard(at_router.mutex);
    got = at_router.messages[0];
  }
  // The ROUTER puts the peer's identity in front.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{"hello", "", "three"}));

  ASSERT_TRUE(router.Post(Frames({got[0], "reply"})));
  ASSERT_TRUE(at_dealer.WaitForMessages(1));
  {
    std::lock_guard<std::mutex> guard(at_dealer.mutex);
    EXPECT_EQ(at_dealer.messages[0], (std::vector<std::string>{"reply"}));
  }
  EXPECT_TRUE(at_router.saw_event(ZMQ_EVENT_ACCEPTED));

  // A loop counts a message sent once its send has returned, which may be
  // after the far side has read it: wait for both counts before comparing.
  EXPECT_TRUE(WaitUntil([&] {
    return Since(dealer.counters(), dealer_base).sent >= 1 &&
           Since(router.counters(), router_base).sent >= 1;
  }));
  const auto d = Since(dealer.counters(), dealer_base);
  const auto r = Since(router.counters(), router_base);
  EXPECT_EQ(d.sent, 1);
  EXPECT_EQ(d.received, 1);
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.received, 1);
  EXPECT_EQ(d.would_block + d.unroutable + d.queue_full + d.after_stop, 0);
  EXPECT_EQ(r.would_block + r.unroutable + r.queue_full + r.after_stop, 0);
}

// Many threads post at once; every message arrives, each exactly once.
TEST_P(ZmqSocketLoopTest, ConcurrentPostsAllArrive) {
  Pair();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        dealer.Post(Frames({std::to_string(t * kEach + i)}));
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(at_router.WaitForMessages(size_t{kThreads * kEach}))
      << at_router.message_count() << " arrived";
  std::vector<bool> seen(kThreads * kEach, false);
  std::lock_guard<std::mutex> guard(at_router.mutex);
  for (const auto& m : at_router.messages) {
    ASSERT_EQ(m.size(), 2u);
    const int n = std::stoi(m[1]);
    ASSERT_FALSE(seen[n]) << n << " arrived twice";
    seen[n] = true;
  }
  // The last send is counted once it has returned, perhaps after it arrived.
  EXPECT_TRUE(WaitUntil([&] {
    return Since(dealer.counters(), dealer_base).sent >= kThreads * kEach;
  }));
  EXPECT_EQ(Since(dealer.counters(), dealer_base).sent, kThreads * kEach);
}

// An answer for a peer the ROUTER does not know is counted as unroutable,
// not sent and not silently lost.
TEST_P(ZmqSocketLoopTest, ReplyToAnUnknownPeerIsCountedUnroutable) {
  Pair();
  ASSERT_TRUE(router.Post(Frames({"no-such-peer", "reply"})));
  ASSERT_TRUE(WaitUntil([&] {
    return Since(router.counters(), router_base).unroutable == 1;
  }));
  EXPECT_EQ(Since(router.counters(), router_base).sent, 0);
  EXPECT_EQ(at_dealer.message_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ZmqSocketLoopTest,
                         ::testing::Values("tcp", "ipc"),
                         [](const auto& info) {
                           return std::string(info.param);
                         });

// With no peer connected a DEALER takes no frame (it queues only to
// completed connections): the post is accepted, the send is dropped and
// counted.
TEST(ZmqSocketLoopAlone, SendWithoutAPeerIsDroppedAndCounted) {
  zmq::context_t context(1);
  ZmqSocketLoop dealer(&context, zmq::socket_type::dealer, ZmqSocketOptions{});
  std::string error;
  // A port held bound but not listening for the whole test: a connection
  // to it is refused, so no peer can ever complete one.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address),
                   sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address),
                          &length), 0);
  const std::string nobody =
      "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_TRUE(dealer.Connect(nobody, &error)) << error;
  dealer.Start(nullptr, nullptr);
  ASSERT_TRUE(dealer.Post(Frames({"lost"})));
  ASSERT_TRUE(WaitUntil([&] { return dealer.counters().would_block == 1; }))
      << "sent " << dealer.counters().sent << ", to " << nobody;
  EXPECT_EQ(dealer.counters().sent, 0);
  dealer.Stop();
  ::close(held);
}

// Backpressure: a peer that stops reading for a while loses nothing. The
// DEALER's sends wait in order in its backlog, posters are held while
// max_queued messages wait, and everything arrives, in order, once the peer
// reads again.
TEST(ZmqSocketLoopBackpressure, APausedReaderLosesNothingAndHoldsThePosters) {
  zmq::context_t context(1);
  zmq::socket_t reader(context, zmq::socket_type::router);
  reader.set(zmq::sockopt::linger, 0);
  reader.set(zmq::sockopt::rcvhwm, 4);
  reader.set(zmq::sockopt::rcvbuf, 4096);
  reader.bind("tcp://127.0.0.1:*");
  const std::string endpoint = reader.get(zmq::sockopt::last_endpoint);
  ZmqSocketOptions options;
  options.send_hwm = 4;
  options.max_queued = 16;
  options.send_timeout_ms = 60000;  // the pause below never drops anything
  ZmqSocketLoop dealer(&context, zmq::socket_type::dealer, options);
  std::string error;
  ASSERT_TRUE(dealer.Connect(endpoint, &error)) << error;
  dealer.Start(nullptr, nullptr);

  constexpr int kMessages = 2000;
  const std::string filler(8 * 1024, 'f');  // 16 MB in all: more than buffers
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < kMessages; ++i) {
      kvxhost::Outgoing m;
      const std::string body = std::to_string(i) + ":" + filler;
      m.parts[m.count++].rebuild(body.data(), body.size());
      m.packet_id = i + 1;
      if (dealer.Post(std::move(m))) posted.fetch_add(1);
    }
  });
  // Nobody reads: the poster is held once the buffers, the high-water marks
  // and max_queued are full.
  ASSERT_TRUE(WaitUntil([&] { return dealer.counters().held_back > 0; }))
      << posted.load() << " posted";
  EXPECT_LT(posted.load(), kMessages);
  // Still held 100 ms on: a wait for the poster to finish, which must run
  // out (nothing reads, so nothing can make room).
  EXPECT_FALSE(WaitUntil([&] { return posted.load() == kMessages; },
                         std::chrono::milliseconds(100)))
      << "the poster was not held";

  // Now read everything: it comes in order, nothing is missing.
  int next = 0;
  reader.set(zmq::sockopt::rcvtimeo, 10000);
  while (next < kMessages) {
    zmq::message_t id, body;
    ASSERT_TRUE(reader.recv(id)) << "after " << next;
    ASSERT_TRUE(reader.recv(body));
    const std::string text = body.to_string();
    ASSERT_EQ(text.substr(0, text.find(':')), std::to_string(next));
    ++next;
  }
  poster.join();
  EXPECT_EQ(posted.load(), kMessages);
  // The last send is counted once it has returned, perhaps after it arrived.
  EXPECT_TRUE(WaitUntil([&] { return dealer.counters().sent >= kMessages; }));
  const kvxhost::ZmqSocketLoopCounters c = dealer.counters();
  EXPECT_EQ(c.sent, kMessages);
  EXPECT_GT(c.waited, 0) << "no send ever found the connection full";
  EXPECT_EQ(c.would_block + c.queue_full + c.unroutable + c.after_stop, 0);
  dealer.Stop();
}

// A ROUTER keeps the answers of a peer that does not read for a while in
// that peer's own backlog, in order, and sends them when it reads again;
// meanwhile another peer's answers go at once.
TEST(ZmqSocketLoopBackpressure, ARouterHoldsOnlyTheSlowPeersAnswers) {
  zmq::context_t context(1);
  ZmqSocketLoop router(&context, zmq::socket_type::router, ZmqSocketOptions{});
  std::string bound, error;
  ASSERT_TRUE(router.Bind("tcp://127.0.0.1:*", &bound, &error)) << error;
  Seen at_router;
  router.Start(at_router.OnMessage(), nullptr);
  const auto peer = [&](int rcvhwm, const char* name) {
    zmq::socket_t s(context, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvhwm, rcvhwm);
    s.set(zmq::sockopt::rcvbuf, 4096);
    s.set(zmq::sockopt::rcvtimeo, 10000);
    s.connect(bound);
    s.send(zmq::buffer(std::string(name)), zmq::send_flags::none);
    return s;
  };
  zmq::socket_t slow = peer(4, "slow");
  zmq::socket_t fast = peer(1000, "fast");
  ASSERT_TRUE(at_router.WaitForMessages(2));
  std::string slow_id, fast_id;
  {
    std::lock_guard<std::mutex> guard(at_router.mutex);
    for (const auto& m : at_router.messages) {
      (m[1] == "slow" ? slow_id : fast_id) = m[0];
    }
  }
  constexpr int kAnswers = 2000;
  const std::string filler(8 * 1024, 'a');
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(router.Post(Frames({slow_id, std::to_string(i) + ":" + filler})));
  }
  ASSERT_TRUE(WaitUntil([&] { return router.counters().waited > 0; }));
  ASSERT_TRUE(router.Post(Frames({fast_id, "now"})));
  zmq::message_t got;
  ASSERT_TRUE(fast.recv(got)) << "held up behind the slow peer";
  EXPECT_TRUE(got.to_string() == "now") << got.size() << " bytes";
  for (int next = 0; next < kAnswers; ++next) {
    ASSERT_TRUE(slow.recv(got)) << "after " << next;
    const std::string text = got.to_string();
    ASSERT_EQ(text.substr(0, text.find(':')), std::to_string(next));
  }
  // The last send is counted once it has returned, perhaps after it arrived.
  EXPECT_TRUE(WaitUntil([&] { return router.counters().sent >= kAnswers + 1; }));
  const kvxhost::ZmqSocketLoopCounters c = router.counters();
  EXPECT_EQ(c.sent, kAnswers + 1);
  EXPECT_EQ(c.would_block + c.unroutable + c.queue_full + c.after_stop, 0);
  router.Stop();
}

// Answers posted by the loop's own callbacks (each message, and the end of
// each read) all arrive, in the order they were posted, also when one
// request is answered by more than a whole read's worth.
TEST(ZmqSocketLoopOwnPosts, AnswersFromCallbacksArriveInTheOrderPosted) {
  zmq::context_t context(1);
  ZmqSocketLoop router(&context, zmq::socket_type::router, ZmqSocketOptions{});
  std::string bound, error;
  ASSERT_TRUE(router.Bind("tcp://127.0.0.1:*", &bound, &error)) << error;
  // Callbacks run on the router's thread only; the test reads the totals
  // after the answers came.
  std::string peer_id;
  int next_answer = 0;
  int64_t read_ends = 0;
  router.Start(
      [&](ZmqSocketLoop::Parts& parts) {
        // A request "n": n answers, numbered on across requests.
        peer_id = parts[0].to_string();
        const int n = std::stoi(parts[1].to_string());
        for (int i = 0; i < n; ++i) {
          router.Post(Frames({peer_id, std::to_string(next_answer++)}));
        }
      },
      nullptr, nullptr,
      [&] { router.Post(Frames({peer_id, "end"})); });

  zmq::socket_t peer(context, zmq::socket_type::dealer);
  peer.set(zmq::sockopt::linger, 0);
  peer.set(zmq::sockopt::rcvtimeo, 10000);
  peer.connect(bound);
  const std::vector<int> asks = {700, 3, 1, 300, 5, 2, 600};
  int total = 0;
  for (int n : asks) {
    const std::string text = std::to_string(n);
    peer.send(zmq::buffer(text), zmq::send_flags::none);
    total += n;
  }
  int expected = 0;
  while (expected < total) {
    zmq::message_t got;
    ASSERT_TRUE(peer.recv(got)) << "after " << expected;
    const std::string text = got.to_string();
    if (text == "end") {
      ++read_ends;
      continue;
    }
    ASSERT_EQ(text, std::to_string(expected)) << "out of order";
    ++expected;
  }
  // The read that held the last request ends after its answers were posted:
  // its "end" comes after them.
  zmq::message_t last;
  ASSERT_TRUE(peer.recv(last)) << "no post of OnReadEnd after the answers";
  EXPECT_EQ(last.to_string(), "end");
  // Every read posted one; there were no more reads than requests.
  EXPECT_LE(read_ends + 1, static_cast<int64_t>(asks.size()));
  EXPECT_TRUE(WaitUntil([&] { return router.counters().sent >= total; }));
  const kvxhost::ZmqSocketLoopCounters c = router.counters();
  EXPECT_EQ(c.would_block + c.unroutable + c.queue_full + c.after_stop, 0);
  router.Stop();
}

// Calls queued while the loop's thread is busy go out grouped by the thread
// that posted them, each thread's in its own order; a message that is not a
// call (packet id 0: a registration, a one-way request) stays where it was
// posted, after every call posted before it and before every call posted
// after it. Nothing is lost or sent twice.
TEST(ZmqSocketLoopOwnPosts, QueuedCallsGoGroupedByPosterAroundNonCalls) {
  zmq::context_t context(1);
  zmq::socket_t peer(context, zmq::socket_type::router);
  peer.set(zmq::sockopt::linger, 0);
  peer.set(zmq::sockopt::rcvtimeo, 100);
  peer.bind("tcp://127.0.0.1:*");
  const std::string endpoint = peer.get(zmq::sockopt::last_endpoint);

  // The loop's thread is held inside OnMessage until `release`, so that
  // everything posted meanwhile is taken as one batch.
  Condition gate;
  bool inside = false, release = false;  // guarded by gate.mutex()
  ZmqSocketLoop dealer(&context, zmq::socket_type::dealer, ZmqSocketOptions{});
  std::string error;
  ASSERT_TRUE(dealer.Connect(endpoint, &error)) << error;
  dealer.Start(
      [&](ZmqSocketLoop::Parts&) {
        std::unique_lock<std::mutex> lock(gate.mutex());
        inside = true;
        gate.Notify();
        lock.unlock();
        gate.WaitUntil([&] { return release; });
      },
      nullptr);
  const auto message = [](const std::string& text, int32_t packet_id) {
    kvxhost::Outgoing m;
    m.parts[m.count++].rebuild(text.data(), text.size());
    m.packet_id = packet_id;
    return m;
  };
  // The peer learns the dealer's routing id (a DEALER takes frames only
  // once connected: the probe is sent again until one arrives).
  zmq::message_t id, body;
  bool through = false;
  for (int attempt = 0; attempt < 100 && !through; ++attempt) {
    ASSERT_TRUE(dealer.Post(message("probe", 0)));
    through = peer.recv(id).has_value();
  }
  ASSERT_TRUE(through);
  ASSERT_TRUE(peer.recv(body));
  peer.set(zmq::sockopt::rcvtimeo, 10000);
  while (peer.recv(body, zmq::recv_flags::dontwait)) {  // later probes
  }
  peer.send(zmq::buffer(id.to_string()), zmq::send_flags::sndmore);
  peer.send(zmq::str_buffer("hold"), zmq::send_flags::none);
  ASSERT_TRUE(gate.WaitUntil([&] { return inside; }));

  // Posts in this order, each on its step: thread a, b, a, b, then the
  // test thread's non-call, then a, b.
  struct Step {
    int poster;  // 0: a, 1: b, 2: this thread
    const char* text;
    int32_t packet_id;
  };
  const std::vector<Step> steps = {{0, "a1", 11}, {1, "b1", 21},
                                   {0, "a2", 12}, {1, "b2", 22},
                                   {2, "bar", 0}, {0, "a3", 13},
                                   {1, "b3", 23}};
  Condition turns;
  size_t turn = 0;  // guarded by turns.mutex()
  const auto post_my_steps = [&](int poster) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].poster != poster) continue;
      ASSERT_TRUE(turns.WaitUntil([&] { return turn == i; }));
      ASSERT_TRUE(dealer.Post(message(steps[i].text, steps[i].packet_id)));
      {
        std::lock_guard<std::mutex> guard(turns.mutex());
        ++turn;
      }
      turns.Notify();
    }
  };
  std::thread a(post_my_steps, 0), b(post_my_steps, 1);
  post_my_steps(2);
  a.join();
  b.join();
  {
    std::lock_guard<std::mutex> guard(gate.mutex());
    release = true;
  }
  gate.Notify();

  std::vector<std::string> got;
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(peer.recv(id)) << "after " << got.size();
    ASSERT_TRUE(peer.recv(body));
    got.push_back(body.to_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "b1", "b2", "bar",
                                           "a3", "b3"}));
  EXPECT_FALSE(peer.recv(body, zmq::recv_flags::dontwait)) << "sent twice";
  dealer.Stop();
}

// A peer that is gone holds neither messages nor posters beyond
// send_timeout_ms: the backlog is dropped, each message reported with its
// packet id and call mode, and a post held for room is either let in (and
// then dropped) or refused; none is left waiting.
TEST(ZmqSocketLoopBackpressure, AGonePeerHoldsNothingBeyondTheSendTimeout) {
  zmq::context_t context(1);
  ZmqSocketOptions options;
  options.max_queued = 1;
  options.send_timeout_ms = 30;
  ZmqSocketLoop dealer(&context, zmq::socket_type::dealer, options);
  std::string error;
  // Nobody listens there: the connection never completes.
  ASSERT_TRUE(dealer.Connect("tcp://127.0.0.1:1", &error)) << error;
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> dropped;  // guarded by mutex
  dealer.Start(nullptr, nullptr,
               [&](const kvxhost::Outgoing& m, int error_number) {
                 EXPECT_EQ(error_number, EAGAIN);
                 std::lock_guard<std::mutex> guard(mutex);
                 dropped.emplace_back(m.packet_id, m.call_mode);
               });
  int refused = 0;
  for (int i = 1; i <= 3; ++i) {
    kvxhost::Outgoing m;
    m.parts[m.count++].rebuild("x", 1);
    m.packet_id = i;
    m.call_mode = 2;
    if (!dealer.Post(std::move(m))) ++refused;
  }
  const auto accounted = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(dropped.size()) + refused == 3;
  };
  ASSERT_TRUE(WaitUntil(accounted));
  const kvxhost::ZmqSocketLoopCounters c = dealer.counters();
  EXPECT_EQ(c.would_block + c.queue_full, 3);
  EXPECT_EQ(c.queue_full, refused);
  EXPECT_EQ(c.sent, 0);
  {
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped[0], std::make_pair(1, 2)) << "the first, in order";
    for (size_t i = 1; i < dropped.size(); ++i) {
      EXPECT_GT(dropped[i].first, dropped[i - 1].first);
    }
  }
  dealer.Stop();
  EXPECT_EQ(dealer.counters().after_stop, 0) << "nothing was left waiting";
}

// Posts beyond max_queued are refused and counted; at Stop what is still
// queued is dropped and counted, and later posts are refused.
TEST(ZmqSocketLoopAlone, QueueBoundAndStopAreCounted) {
  zmq::context_t context(1);
  ZmqSocketOptions options;
  options.max_queued = 2;
  ZmqSocketLoop loop(&context, zmq::socket_type::dealer, options);
  // Not started: nothing drains the queue.
  EXPECT_TRUE(loop.Post(Frames({"1"})));
  EXPECT_TRUE(loop.Post(Frames({"2"})));
  EXPECT_FALSE(loop.Post(Frames({"3"})));
  EXPECT_EQ(loop.counters().queue_full, 1);
  loop.Stop();
  EXPECT_EQ(loop.counters().after_stop, 2) << "the two left queued";
  EXPECT_FALSE(loop.Post(Frames({"4"})));
  EXPECT_EQ(loop.counters().after_stop, 3);
  loop.Stop();  // idempotent
  EXPECT_EQ(loop.counters().after_stop, 3);
  EXPECT_EQ(loop.counters().sent, 0);
}

// A socket shared with a loop that stops is its owner's again: Take
// succeeds whether it comes after Stop has ended or while Stop runs (the
// state word orders the loop's last use of the socket before the owner's
// next one, where the owner learns of the stop by no synchronisation at
// all, which ThreadSanitizer would report otherwise), and a stopped loop
// takes no socket to poll. Closed, the socket cannot be taken again.
TEST(ZmqSocketLoopShared, ASocketSharedWhenTheLoopStopsIsTheOwnersAgain) {
  for (const bool after_stop : {true, false}) {
    SCOPED_TRACE(after_stop ? "taken after Stop" : "taken during Stop");
    zmq::context_t context(1);
    ZmqSocketLoop loop(&context, zmq::socket_type::router, ZmqSocketOptions{});
    std::string bound, error;
    ASSERT_TRUE(loop.Bind("tcp://127.0.0.1:*", &bound, &error)) << error;
    loop.Start(nullptr, nullptr);
    zmq::socket_t own(context, zmq::socket_type::dealer);
    own.set(zmq::sockopt::linger, 0);
    kvxhost::SharedSocket shared;
    shared.socket = &own;
    shared.fd = own.get(zmq::sockopt::fd);
    ZmqSocketLoop::Parts parts;
    const auto none = [](ZmqSocketLoop::Parts&) {};
    ASSERT_TRUE(ZmqSocketLoop::Take(&shared));
    loop.Give(&shared, /*watch=*/true, &parts, none);  // the loop polls it
    // A relaxed flag orders nothing: the owner learns that Stop ended the
    // way a caller of a pipe being stopped would, by no synchronisation.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      loop.Stop();
      stopped.store(true, std::memory_order_relaxed);
    });
    if (after_stop) {
      ASSERT_TRUE(WaitUntil(
          [&] { return stopped.load(std::memory_order_relaxed); }));
    }
    ASSERT_TRUE(ZmqSocketLoop::Take(&shared));
    // The owner uses its socket again.
    EXPECT_NO_THROW(own.connect(bound));
    loop.Give(&shared, /*watch=*/true, &parts, none);
    stopper.join();
    EXPECT_EQ(shared.state.load() & ~kvxhost::SharedSocket::kWatch, 0u)
        << "nobody holds it";
    ZmqSocketLoop::CloseShared(&shared);
    EXPECT_FALSE(ZmqSocketLoop::Take(&shared));
  }
}

// Bind and Connect report the library's refusal instead of throwing.
TEST(ZmqSocketLoopAlone, RefusedEndpointsAreReportedWithTheirReason) {
  zmq::context_t context(1);
  ZmqSocketLoop loop(&context, zmq::socket_type::router, ZmqSocketOptions{});
  std::string bound, error;
  EXPECT_FALSE(loop.Bind("nonsense://x", &bound, &error));
  EXPECT_NE(error.find("cannot bind nonsense://x"), std::string::npos)
      << error;
  error.clear();
  EXPECT_FALSE(loop.Connect("tcp://", &error));
  EXPECT_NE(error.find("cannot connect to tcp://"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace kvxtest

namespace kvxtest {
namespace {

using kvxhost::SharedSocket;

// A ROUTER loop that echoes every message to its sender, a DEALER loop (the
// fallback reader) and `owners` DEALERs of the test's own, each shared with
// the reader. Every message read, by an owner's Give or by the reader, is
// tallied by its text: each must be read exactly once.
class SharedSocketRig {
 public:
  explicit SharedSocketRig(int owners) {
    std::string error;
    EXPECT_TRUE(echo_.Bind("tcp://127.0.0.1:*", &bound_, &error)) << error;
    echo_.Start(
        [this](ZmqSocketLoop::Parts& parts) {
          ZmqSocketLoop::Parts back;
          for (auto& p : parts) back.emplace_back(p.data(), p.size());
          echo_.Post(std::move(back));
        },
        nullptr);
    EXPECT_TRUE(reader_.Connect(bound_, &error)) << error;
    reader_.Start([this](ZmqSocketLoop::Parts& parts) { Tally(parts, true); },
                  nullptr);
    for (int i = 0; i < owners; ++i) {
      auto own = std::make_unique<Own>(context_);
      kvxhost::ApplyZmqSocketOptions(own->socket, false, options_);
      own->socket.connect(bound_);
      own->shared.socket = &own->socket;
      own->shared.fd = own->socket.get(zmq::sockopt::fd);
      owns_.push_back(std::move(own));
    }
  }
  ~SharedSocketRig() {
    reader_.Stop();
    echo_.Stop();
    for (auto& own : owns_) ZmqSocketLoop::CloseShared(&own->shared);
  }

  // The owner's side, on the owner's thread only.
  SharedSocket* shared(int i) { return &owns_[i]->shared; }
  bool Send(int i, const std::string& text) {
    return owns_[i]->socket.send(zmq::buffer(text),
                                 zmq::send_flags::dontwait).has_value();
  }
  void Give(int i, bool watch) {
    Own& own = *owns_[i];
    reader_.Give(&own.shared, watch, &own.parts,
                 [this](ZmqSocketLoop::Parts& parts) { Tally(parts, false); });
  }
  // Sends `text` on owner i's socket once its connection has completed (a
  // DEALER with no completed connection refuses frames), and waits for it
  // to be read back.
  void Connect(int i, const std::string& text) {
    bool sent = false;
    for (int attempt = 0; attempt < 5000 && !sent; ++attempt) {
      ASSERT_TRUE(ZmqSocketLoop::Take(shared(i)));
      sent = Send(i, text);
      Give(i, /*watch=*/true);
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sent) << "owner " << i << " never connected";
    ASSERT_TRUE(seen_.WaitUntil([&] { return tally_.count(text) > 0; }));
  }

  int64_t echoed() { return echo_.counters().sent; }
  // Blocks until every text in `texts` has been read (at most kWaitLimit);
  // answers whether they all were.
  bool WaitForAll(const std::vector<std::string>& texts,
                  std::chrono::milliseconds limit = kWaitLimit) {
    return seen_.WaitUntil(
        [&] {
          for (const std::string& t : texts) {
            if (tally_.count(t) == 0) return false;
          }
          return true;
        },
        limit);
  }
  // Texts read more than once, and how many were read by each side.
  struct Totals {
    int64_t twice = 0, by_owners = 0, by_reader = 0;
  };
  Totals totals() {
    std::lock_guard<std::mutex> guard(seen_.mutex());
    Totals t = totals_;
    for (const auto& entry : tally_) t.twice += entry.second > 1;
    return t;
  }

 private:
  struct Own {
    explicit Own(zmq::context_t& context)
        : socket(context, zmq::socket_type::dealer) {}
    zmq::socket_t socket;
    SharedSocket shared;
    ZmqSocketLoop::Parts parts;
  };
  void Tally(ZmqSocketLoop::Parts& parts, bool by_reader) {
    {
      std::lock_guard<std::mutex> guard(seen_.mutex());
      ++tally_[parts.back().to_string()];
      ++(by_reader ? totals_.by_reader : totals_.by_owners);
    }
    seen_.Notify();
  }

  zmq::context_t context_{1};
  ZmqSocketOptions options_;
  Condition seen_;
  std::map<std::string, int> tally_;  // guarded by seen_.mutex()
  Totals totals_;                     // guarded by seen_.mutex()
  ZmqSocketLoop echo_{&context_, zmq::socket_type::router, options_};
  ZmqSocketLoop reader_{&context_, zmq::socket_type::dealer, options_};
  std::string bound_;
  std::vector<std::unique_ptr<Own>> owns_;
};

// The lost edge. An answer comes while the owner holds its socket (the
// reader finds the fd ready and leaves it to the owner); the owner's next
// send then processes libzmq's commands and takes the fd's signal of that
// answer, and a second answer lands behind it with no signal of its own.
// Only the owner's ZMQ_EVENTS read before it lets go finds them; without
// it both would sit unread while the reader polls a quiet fd.
TEST(ZmqSharedSocket, AnswersWhoseSignalASendTookAreReadWhenTheOwnerLetsGo) {
  SharedSocketRig rig(1);
  rig.Connect(0, "probe");
  const int64_t echoed = rig.echoed();
  // The probe's echo is read by whichever side comes first (the owner's
  // Give when it is already there): only a and b are counted below.
  const SharedSocketRig::Totals before = rig.totals();
  ASSERT_TRUE(ZmqSocketLoop::Take(rig.shared(0)));
  ASSERT_TRUE(rig.Send(0, "a"));
  ASSERT_TRUE(WaitUntil([&] { return rig.echoed() > echoed; }));
  // The answer arrives; libzmq processes commands on a send at most about
  // once a millisecond, so the next one, later than that, does.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(rig.Send(0, "b"));
  ASSERT_TRUE(WaitUntil([&] { return rig.echoed() > echoed + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rig.Give(0, /*watch=*/true);
  EXPECT_TRUE(rig.WaitForAll({"a", "b"}, std::chrono::milliseconds(2000)))
      << "answers left unread when the owner let go";
  const SharedSocketRig::Totals t = rig.totals();
  EXPECT_EQ(t.twice, 0);
  EXPECT_EQ(t.by_owners - before.by_owners, 2)
      << "a and b are read by the owner's Give";
}

// Owners that send in bursts and sometimes hold their socket for a while
// before letting go, so that answers keep arriving while a socket is held,
// while the reader reads it, and while it changes hands: every answer is
// read, exactly once, by one side or the other, including those that come
// after each owner's last Give.
TEST(ZmqSharedSocket, AnswersArrivingWhileOwnersHoldTheirSocketsAreAllReadOnce) {
  constexpr int kOwners = 4, kPerOwner = 2000;
  SharedSocketRig rig(kOwners);
  for (int i = 0; i < kOwners; ++i) rig.Connect(i, "probe" + std::to_string(i));
  std::vector<std::string> texts;
  for (int i = 0; i < kOwners; ++i) {
    for (int n = 0; n < kPerOwner; ++n) {
      texts.push_back(std::to_string(i) + "/" + std::to_string(n));
    }
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back([&, i] {
      unsigned seed = 7u + static_cast<unsigned>(i);
      int n = 0;
      while (n < kPerOwner) {
        if (!ZmqSocketLoop::Take(rig.shared(i))) return;
        const int burst = 1 + static_cast<int>(rand_r(&seed) % 8);
        for (int k = 0; k < burst && n < kPerOwner; ++k, ++n) {
          if (!rig.Send(i, texts[static_cast<size_t>(i * kPerOwner + n)])) {
            refused.fetch_add(1);
          }
        }
        if (rand_r(&seed) % 4 == 0) {
          // Held while answers come: the reader finds the fd ready.
          std::this_thread::sleep_for(
              std::chrono::microseconds(rand_r(&seed) % 300));
        }
        rig.Give(i, /*watch=*/true);
        if (rand_r(&seed) % 3 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : owners) t.join();
  ASSERT_EQ(refused.load(), 0);
  EXPECT_TRUE(rig.WaitForAll(texts)) << "answers lost";
  const SharedSocketRig::Totals t = rig.totals();
  EXPECT_EQ(t.twice, 0);
  // Both sides read: the hand-over was exercised, not one side alone.
  EXPECT_GT(t.by_owners, 0);
  EXPECT_GT(t.by_reader, 0);
}

// A socket given back unwatched is its owner's alone: nothing reads it
// until the owner's next Take and Give.
TEST(ZmqSharedSocket, AnUnwatchedSocketIsReadOnlyByItsOwner) {
  SharedSocketRig rig(1);
  rig.Connect(0, "probe");
  const int64_t echoed = rig.echoed();
  // The probe's echo is read by whichever side comes first (the owner's
  // Give when it is already there): only `mine` is counted below.
  const SharedSocketRig::Totals before = rig.totals();
  ASSERT_TRUE(ZmqSocketLoop::Take(rig.shared(0)));
  ASSERT_TRUE(rig.Send(0, "mine"));
  rig.Give(0, /*watch=*/false);
  ASSERT_TRUE(WaitUntil([&] { return rig.echoed() > echoed; }));
  // The echo waits for the owner (whose Give reads it already when it
  // came before the Give's last look); the loop never reads it.
  EXPECT_FALSE(WaitUntil(
      [&] { return rig.totals().by_reader > before.by_reader; },
      std::chrono::milliseconds(50)))
      << "read by the loop while unwatched";
  ASSERT_TRUE(ZmqSocketLoop::Take(rig.shared(0)));
  rig.Give(0, /*watch=*/false);
  EXPECT_TRUE(rig.WaitForAll({"mine"}, std::chrono::milliseconds(0)));
  const SharedSocketRig::Totals t = rig.totals();
  EXPECT_EQ(t.by_owners - before.by_owners, 1);
  EXPECT_EQ(t.by_reader, before.by_reader);
}

}  // namespace
}  // namespace kvxtest
