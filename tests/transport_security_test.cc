// The transport's defences as units: text from the wire made printable,
// certificate files and allow-lists, the ZAP handler against real CURVE
// sockets, the per-peer budget and its route table, endpoint checks, and
// the logger that must never hold up its callers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "objects/printable.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/endpoint_check.h"
#include "transport/line_logger.h"
#include "transport/peer_budget.h"

namespace {

using kvxhost::BudgetVerdict;
using kvxhost::PeerBudget;
using kvxhost::Printable;

// A fresh directory under the test's temporary directory.
std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/kvx-sec-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? made : "";
}

void WriteFile(const std::string& path, const std::string& text,
               mode_t mode = 0644) {
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), mode);
}

TEST(PrintableTest, WireTextBecomesOneLineOfPrintableAscii) {
  struct Row {
    std::string in;
    size_t max;
    std::string out;
  };
  const Row rows[] = {
      {"trade#7", 80, "trade#7"},
      {"x\nresult: OK", 80, "x\\nresult: OK"},
      {"\x1b[2J\x07\r\t", 80, "\\x1b[2J\\x07\\r\\t"},
      {"quote\" back\\slash", 80, "quote\\\" back\\\\slash"},
      {std::string("z\0z", 3), 80, "z\\x00z"},
      {"\xff\x80", 80, "\\xff\\x80"},
      {"abcdefgh", 3, "abc...(+5 bytes)"},
      {"", 80, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(Printable(r.in, r.max), r.out) << r.out;
  // Every byte value, and the result is printable ASCII only.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string shown = Printable(all, all.size());
  for (char c : shown) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  }
}

// Key text of one real pair, made for each test.
struct Pair {
  std::string pub, sec;
  Pair() {
    char p[41], s[41];
    EXPECT_EQ(zmq_curve_keypair(p, s), 0);
    pub = p;
    sec = s;
  }
};

TEST(CertificateTest, ParsesWhatIsThereAndRefusesWhatIsWrong) {
  const Pair a, b;
  const std::string pub = "metadata\ncurve\n    public-key = \"" + a.pub +
                          "\"\n";
  const std::string sec = pub + "    secret-key = \"" + a.sec + "\"\n";
  struct Row {
    const char* what;
    std::string text;
    bool need_secret;
    bool ok;
  };
  const Row rows[] = {
      {"public", "# a comment\n" + pub, false, true},
      {"secret", sec, true, true},
      {"secret read as public", sec, false, true},
      {"public read as secret", pub, true, false},
      {"unquoted", "public-key = " + a.pub + "\n", false, true},
      {"no key", "metadata\ncurve\n", false, false},
      {"key in a comment only", "# public-key = \"" + a.pub + "\"\n", false,
       false},
      {"two public keys", pub + pub, false, false},
      {"short key", "public-key = \"" + a.pub.substr(1) + "\"\n", false,
       false},
      {"not Z85", "public-key = \"" + std::string(40, '~') + "\"\n", false,
       false},
      {"secret of another pair", pub + "secret-key = \"" + b.sec + "\"\n",
       true, false},
  };
  for (const Row& r : rows) {
    kvxhost::CurveCertificate c;
    std::string error;
    EXPECT_EQ(kvxhost::ParseCertificate(r.text, r.need_secret, &c, &error),
              r.ok)
        << r.what << ": " << error;
    if (r.ok) {
      EXPECT_EQ(c.public_key, a.pub) << r.what;
      EXPECT_EQ(c.secret_key, r.need_secret ? a.sec : "") << r.what;
    } else {
      EXPECT_FALSE(error.empty()) << r.what;
    }
  }
}

TEST(CertificateTest, KeygenWritesAPairThatReadsBackAndReplacesNothing) {
  const std::string dir = TempDir();
  std::vector<std::string> written;
  std::string error;
  ASSERT_TRUE(kvxhost::WriteKeyPair(dir + "/svc", &written, &error)) << error;
  ASSERT_EQ(written.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/svc.key_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/svc.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  kvxhost::CurveCertificate pub, sec;
  ASSERT_TRUE(kvxhost::ReadCertificateFile(dir + "/svc.key", false, &pub,
                                           &error)) << error;
  ASSERT_TRUE(kvxhost::ReadCertificateFile(dir + "/svc.key_secret", true,
                                           &sec, &error)) << error;
  EXPECT_EQ(pub.public_key, sec.public_key);
  // A second pair under the same name would replace the first.
  written.clear();
  EXPECT_FALSE(kvxhost::WriteKeyPair(dir + "/svc", &written, &error));
  EXPECT_TRUE(written.empty());
  // A secret others may read is refused; the public one is not a secret.
  ::chmod((dir + "/svc.key_secret").c_str(), 0640);
  EXPECT_FALSE(kvxhost::ReadCertificateFile(dir + "/svc.key_secret", true,
                                            &sec, &error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  EXPECT_FALSE(kvxhost::ReadCertificateFile(dir + "/svc.key", true, &sec,
                                            &error));
}

TEST(CertificateTest, AllowListReadsAFileOrADirectoryAndRefusesNone) {
  const std::string dir = TempDir();
  const Pair a, b, c;
  ASSERT_EQ(::mkdir((dir + "/hosts").c_str(), 0700), 0);
  WriteFile(dir + "/hosts/a.key", "public-key = \"" + a.pub + "\"\n");
  WriteFile(dir + "/hosts/b.key", "curve\n  public-key = \"" + b.pub + "\"\n");
  WriteFile(dir + "/hosts/notes.txt", "no keys here\n");
  WriteFile(dir + "/list", "public-key = \"" + a.pub + "\"\npublic-key = \"" +
                               c.pub + "\"\n");
  WriteFile(dir + "/bad", "public-key = \"short\"\n");
  WriteFile(dir + "/empty", "# nothing\n");
  struct Row {
    std::string path;
    std::set<std::string> keys;  // empty: refused
  };
  const Row rows[] = {
      {dir + "/hosts", {a.pub, b.pub}},
      {dir + "/list", {a.pub, c.pub}},
      {dir + "/bad", {}},
      {dir + "/empty", {}},
      {dir + "/missing", {}},
  };
  for (const Row& r : rows) {
    std::set<std::string> keys;
    std::string error;
    EXPECT_EQ(kvxhost::LoadAllowList(r.path, &keys, &error), !r.keys.empty())
        << r.path << ": " << error;
    if (!r.keys.empty()) {
      EXPECT_EQ(keys, r.keys) << r.path;
    }
  }
}

// A CURVE server on loopback with the handler; clients with their keys.
TEST(ZapHandlerTest, OnlyAdmittedKeysGetTheirMessagesThrough) {
  const Pair service, admitted, stranger;
  zmq::context_t context(1);
  kvxhost::ZapHandler zap(&context, {admitted.pub});
  std::string error;
  ASSERT_TRUE(zap.Start(&error)) << error;
  zmq::socket_t router(context, zmq::socket_type::router);
  router.set(zmq::sockopt::linger, 0);
  router.set(zmq::sockopt::curve_server, 1);
  router.set(zmq::sockopt::curve_secretkey, service.sec);
  router.set(zmq::sockopt::rcvtimeo, 300);
  router.bind("tcp://127.0.0.1:*");
  const std::string endpoint = router.get(zmq::sockopt::last_endpoint);

  struct Row {
    const char* what;
    const Pair* client;
    std::string server_key;
    bool through;
  };
  const Row rows[] = {
      {"admitted", &admitted, service.pub, true},
      {"stranger", &stranger, service.pub, false},
      {"admitted, wrong service key", &admitted, stranger.pub, false},
  };
  for (const Row& r : rows) {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::curve_serverkey, r.server_key);
    dealer.set(zmq::sockopt::curve_publickey, r.client->pub);
    dealer.set(zmq::sockopt::curve_secretkey, r.client->sec);
    dealer.connect(endpoint);
    dealer.send(zmq::buffer(std::string(r.what)), zmq::send_flags::dontwait);
    // [routing id, text] when it came through.
    zmq::message_t id, text;
    const bool got = router.recv(id).has_value() && id.more() &&
                     router.recv(text).has_value();
    EXPECT_EQ(got, r.through) << r.what;
    if (got) {
      EXPECT_EQ(text.to_string(), r.what);
    }
  }
  EXPECT_EQ(zap.admitted(), 1);
  EXPECT_GE(zap.refused(), 1);
  router.close();
  zap.Stop();
}

class PeerBudgetTest : public ::testing::Test {
 protected:
  // Counts the tenants alive: the route table's entries.
  struct Tenant : kvxhost::PeerTenant {
    explicit Tenant(int* alive) : alive_(alive) { ++*alive_; }
    ~Tenant() override { --*alive_; }
    int* alive_;
  };
  static kvxhost::PeerBudgetLimits Limits() {
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = 3;
    l.peer_bytes = 1000;
    l.total_messages = 5;
    l.total_bytes = 1500;
    return l;
  }
  int alive_ = 0;
  PeerBudget budget_{Limits(), [this](PeerBudget::Peer*) {
                       return std::make_unique<Tenant>(&alive_);
                     }};
};

TEST_F(PeerBudgetTest, RefusesByTheFirstLimitReachedAndCountsWhy) {
  struct Step {
    const char* peer;
    int64_t bytes;
    BudgetVerdict want;
  };
  // Past a total (1500 bytes, 5 messages) only a peer below its fair share
  // (the total over the peers in flight) is admitted.
  const Step steps[] = {
      {"a", 400, BudgetVerdict::kAdmitted},
      {"a", 400, BudgetVerdict::kAdmitted},
      {"a", 400, BudgetVerdict::kPeerBytes},      // 1200 > 1000
      {"a", 100, BudgetVerdict::kAdmitted},
      {"a", 1, BudgetVerdict::kPeerMessages},     // 3 in flight
      {"b", 800, BudgetVerdict::kAdmitted},       // past 1500, b held 0
      {"b", 50, BudgetVerdict::kTotalBytes},      // b holds 800 >= 1500 / 2
      {"c", 100, BudgetVerdict::kAdmitted},       // past 1500, c held 0
      {"d", 1, BudgetVerdict::kAdmitted},         // 6th message, d held 0
      {"c", 1, BudgetVerdict::kAdmitted},         // c holds 1 < 5 / 4
      {"c", 1, BudgetVerdict::kTotalMessages},    // c holds 2 >= 5 / 4
  };
  for (const Step& s : steps) {
    BudgetVerdict v = BudgetVerdict::kCount;
    PeerBudget::Peer* p = budget_.Charge(s.peer, s.bytes, &v);
    EXPECT_EQ(v, s.want) << s.peer << " " << s.bytes;
    EXPECT_EQ(p != nullptr, s.want == BudgetVerdict::kAdmitted);
  }
  const kvxhost::PeerBudgetCounters c = budget_.counters();
  EXPECT_EQ(c.refused_total, 4);
  for (BudgetVerdict r :
       {BudgetVerdict::kPeerBytes, BudgetVerdict::kPeerMessages,
        BudgetVerdict::kTotalBytes, BudgetVerdict::kTotalMessages}) {
    EXPECT_EQ(c.refused[static_cast<size_t>(r)], 1) << BudgetVerdictName(r);
  }
  EXPECT_EQ(c.admitted_past_total, 4);
  EXPECT_EQ(c.messages, 7);
  EXPECT_EQ(c.bytes, 1802);
  EXPECT_EQ(c.peers, 4);
  EXPECT_EQ(alive_, 4);
}

// Heavy peers at their own budget fill a total between them; what a light
// peer and the heavy ones may still add, byte by byte and message by
// message.
TEST(PeerBudgetFairShareTest, HeavyPeersFillingATotalShutOutNoLightPeer) {
  struct Row {
    const char* what;
    bool bytes;  // the total in question: bytes, or else messages
  };
  const Row rows[] = {{"bytes", true}, {"messages", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Four heavy peers at 10 units each fill the total of 40 units; each
    // may hold 12. A unit is a charge of 10 bytes in the bytes row, one
    // message (of 1 byte) in the other; the other total is ample.
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = row.bytes ? 1000 : 12;
    l.peer_bytes = row.bytes ? 120 : 1 << 20;
    l.total_messages = row.bytes ? 1 << 20 : 40;
    l.total_bytes = row.bytes ? 400 : 1 << 30;
    PeerBudget budget(l, nullptr);
    const int64_t unit = row.bytes ? 10 : 1;
    const BudgetVerdict total_reason =
        row.bytes ? BudgetVerdict::kTotalBytes : BudgetVerdict::kTotalMessages;
    auto charge = [&](const std::string& id) {
      BudgetVerdict v = BudgetVerdict::kCount;
      PeerBudget::Peer* p = budget.Charge(id, unit, &v);
      EXPECT_EQ(p != nullptr, v == BudgetVerdict::kAdmitted);
      return v;
    };
    for (int h = 0; h < 4; ++h) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(charge("heavy" + std::to_string(h)),
                  BudgetVerdict::kAdmitted);
      }
    }
    // The total is full. With 5 peers in flight the fair share is 8: the
    // heavy ones hold 10, within their own budget of 12, and are refused;
    // the light one is admitted until it holds 8.
    EXPECT_EQ(charge("heavy0"), total_reason);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(charge("light"), BudgetVerdict::kAdmitted) << i;
    }
    EXPECT_EQ(charge("light"), total_reason);  // holds 8 = 40 / 5
    EXPECT_EQ(charge("heavy3"), total_reason);
    // A sixth peer lowers the share to 6.67: the light one, at 8, is over
    // it now; the newcomer is admitted until it holds 7.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(charge("late"), BudgetVerdict::kAdmitted) << i;
    }
    EXPECT_EQ(charge("late"), total_reason);
    EXPECT_EQ(charge("light"), total_reason);
    const kvxhost::PeerBudgetCounters c = budget.counters();
    EXPECT_EQ(row.bytes ? c.bytes : c.messages, (40 + 8 + 7) * unit);
    EXPECT_EQ(c.admitted_past_total, 8 + 7);
    EXPECT_EQ(c.refused[static_cast<size_t>(total_reason)], 5);
    EXPECT_EQ(c.refused_total, 5);
  }
}

// Peers arrive one by one and each takes its fair share past the total;
// the share shrinks with every arrival, but what the earlier ones took
// stays, so only the ceiling of twice the total holds the sum. Then the
// peers drain and come back in a shuffled order; the bound holds at every
// step.
TEST(PeerBudgetFairShareTest, NeverHoldsMoreThanTwiceATotal) {
  struct Row {
    const char* what;
    bool bytes;
  };
  const Row rows[] = {{"bytes", true}, {"messages", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvxhost::PeerBudgetLimits l;
    l.peer_messages = row.bytes ? 100000 : 100;
    l.peer_bytes = row.bytes ? 1000 : 1 << 30;
    l.total_messages = row.bytes ? 1 << 20 : 400;
    l.total_bytes = row.bytes ? 4000 : 1 << 30;
    const int64_t total = row.bytes ? l.total_bytes : l.total_messages;
    PeerBudget budget(l, nullptr);
    const BudgetVerdict total_reason =
        row.bytes ? BudgetVerdict::kTotalBytes : BudgetVerdict::kTotalMessages;
    const int64_t unit = row.bytes ? 10 : 1;  // bytes of one charge
    auto held = [&]() {
      const kvxhost::PeerBudgetCounters c = budget.counters();
      return row.bytes ? c.bytes : c.messages;
    };
    struct Held {
      PeerBudget::Peer* peer = nullptr;
      int charges = 0;
    };
    std::vector<Held> peers(40);
    // Charges peer k until it is refused; returns the verdict.
    auto fill = [&](int k) {
      BudgetVerdict v = BudgetVerdict::kAdmitted;
      for (;;) {
        PeerBudget::Peer* p = budget.Charge("p" + std::to_string(k), unit, &v);
        if (p == nullptr) return v;
        peers[k].peer = p;
        ++peers[k].charges;
        EXPECT_LE(held(), 2 * total);
      }
    };
    bool newcomer_refused = false;
    for (int k = 0; k < 40; ++k) {
      const BudgetVerdict v = fill(k);
      if (k >= 4) {
        EXPECT_EQ(v, total_reason) << k;
      }
      // A newcomer holds nothing: only the ceiling refuses it.
      if (peers[k].charges == 0) newcomer_refused = true;
    }
    // The ceiling was reached, to within one charge, and not passed.
    const kvxhost::PeerBudgetCounters c = budget.counters();
    const int64_t peak = row.bytes ? c.peak_bytes : c.peak_messages;
    EXPECT_LE(peak, 2 * total);
    EXPECT_GT(peak, 2 * total - (row.bytes ? unit : 1));
    EXPECT_TRUE(newcomer_refused);
    EXPECT_GT(c.admitted_past_total, 0);
    // Drain and refill in a shuffled order (a fixed one: stride 7 of 40).
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) {
        const int k = (i * 7 + round) % 40;
        for (; peers[k].charges > 0; --peers[k].charges) {
          budget.Refund(peers[k].peer, unit);
        }
        fill((k + 13) % 40);
        fill(k);
        EXPECT_LE(held(), 2 * total);
      }
    }
    for (Held& h : peers) {
      for (; h.charges > 0; --h.charges) budget.Refund(h.peer, unit);
    }
    const kvxhost::PeerBudgetCounters end = budget.counters();
    EXPECT_EQ(end.messages, 0);
    EXPECT_EQ(end.bytes, 0);
    EXPECT_EQ(end.peers, 0);
    EXPECT_LE(row.bytes ? end.peak_bytes : end.peak_messages, 2 * total);
  }
}

TEST_F(PeerBudgetTest, ForgetsAPeerWithTheLastRefundAndUnblocksIt) {
  BudgetVerdict v;
  PeerBudget::Peer* a = budget_.Charge("a", 100, &v);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(budget_.Charge("a", 100, &v), a);
  budget_.Adjust(a, 50);  // a request became a larger answer
  budget_.Block("a");
  EXPECT_EQ(budget_.Charge("a", 1, &v), nullptr);
  EXPECT_EQ(v, BudgetVerdict::kBlocked);
  budget_.Refund(a, 150);
  EXPECT_EQ(budget_.counters().peers, 1);
  EXPECT_EQ(alive_, 1);
  budget_.Refund(a, 100);
  const kvxhost::PeerBudgetCounters c = budget_.counters();
  EXPECT_EQ(c.peers, 0);
  EXPECT_EQ(c.messages, 0);
  EXPECT_EQ(c.bytes, 0);
  EXPECT_EQ(alive_, 0);  // the route went with the entry
  // Back with nothing in flight: a fresh entry, not blocked.
  PeerBudget::Peer* again = budget_.Charge("a", 1, &v);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(budget_.counters().made, 2);
  budget_.Refund(again, 1);
}

TEST(EndpointCheckTest, OnlyLoopbackAndLocalTransportsCountAsLocal) {
  struct Row {
    const char* endpoint;
    bool local;
  };
  const Row rows[] = {
      {"tcp://127.0.0.1:5555", true}, {"tcp://127.9.8.7:1", true},
      {"tcp://localhost:5555", true}, {"tcp://[::1]:5555", true},
      {"ipc:///tmp/x.ipc", true},     {"inproc://x", true},
      {"tcp://*:5555", false},        {"tcp://0.0.0.0:5555", false},
      {"tcp://[::]:5555", false},     {"tcp://10.0.0.1:5555", false},
      {"tcp://eth0:5555", false},     {"tcp://lo:5555", false},
      {"tcp://128.0.0.1:5555", false}, {"ws://127.0.0.1:5555", false},
      {"tcp://127.0.0.1", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(kvxhost::IsLocalEndpoint(r.endpoint), r.local) << r.endpoint;
  }
}

TEST(EndpointCheckTest, IpcPathsAreRefusedUnlessFreeOrStale) {
  const std::string dir = TempDir();
  std::string error;
  // A regular file stays.
  WriteFile(dir + "/file", "data");
  EXPECT_FALSE(kvxhost::IpcEndpoint("ipc://" + dir + "/file").Prepare(&error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  // A missing directory is made 0700.
  {
    kvxhost::IpcEndpoint fresh("ipc://" + dir + "/sub/s.ipc");
    ASSERT_TRUE(fresh.Prepare(&error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A socket someone listens on is refused; once closed it is stale.
  const std::string path = dir + "/live.ipc";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  kvxhost::IpcEndpoint live("ipc://" + path);
  EXPECT_FALSE(live.Prepare(&error));
  EXPECT_NE(error.find("already answers"), std::string::npos) << error;
  ::close(fd);
  EXPECT_TRUE(live.Prepare(&error)) << error;
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // the stale socket is gone
  // The abstract namespace has no file to check.
  EXPECT_TRUE(kvxhost::IpcEndpoint("ipc://@kvx-abstract").Prepare(&error));
}

TEST(LineLoggerTest, AFullPipeCostsLinesNeverTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  kvxhost::LineLoggerOptions o;
  o.max_lines = 16;
  o.stop_grace_ms = 200;
  kvxhost::LineLogger log(fds[1], o);
  const std::string line(1000, 'x');
  int64_t taken = 0;
  for (int i = 0; i < 1000; ++i) taken += log.Log(line) ? 1 : 0;
  // Nobody reads: at most the pipe's and the queue's worth got in.
  EXPECT_LT(taken, 100);
  log.Stop();  // returns after the grace time, not never
  const kvxhost::LineLoggerCounters c = log.counters();
  EXPECT_EQ(c.written + c.dropped_full + c.write_errors, 1000);
  EXPECT_GT(c.dropped_full, 900);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineLoggerTest, PeerLinesPastTheBurstAreDroppedAndCounted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  kvxhost::LineLoggerOptions o;
  o.peer_burst = 5;
  o.peer_lines_per_second = 0.001;
  {
    kvxhost::LineLogger log(fds[1], o);
    for (int i = 0; i < 20; ++i) log.Log("peer " + std::to_string(i),
                                         kvxhost::LineLogger::kPeer);
    EXPECT_TRUE(log.Log("always"));
    log.Stop();
    const kvxhost::LineLoggerCounters c = log.counters();
    EXPECT_EQ(c.dropped_rate, 15);
    EXPECT_EQ(c.written, 6);
  }
  ::close(fds[1]);
  char buf[4096];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "peer 0\npeer 1\npeer 2\npeer 3\npeer 4\nalways\n");
  ::close(fds[0]);
}

}  // namespace
