// The operator's endpoint: its address forms, and what it serves over real
// loopback HTTP (readiness per endpoint, health, the exposition, a busy
// port).
#include "ops/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "ops/metric_set.h"

namespace {

TEST(MetricsListenAddress, FormsAndRefusals) {
  const struct {
    const char* text;
    const char* form;  // null: refused
  } cases[] = {
      {"9464", "127.0.0.1:9464"},
      {"0", "127.0.0.1:0"},
      {"localhost:9464", "127.0.0.1:9464"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::1]:9464", "[::1]:9464"},
      {"127.0.0.1:09464", "127.0.0.1:9464"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {":9464", nullptr},
      {"example.org:9464", nullptr},
      {"::1:9464", nullptr},
      {"[127.0.0.1]:9464", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:9464 ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string form, why;
    const bool ok = kvxops::ParseListenAddress(c.text, &form, &why);
    EXPECT_EQ(ok, c.form != nullptr) << c.text << ": " << why;
    if (ok && c.form != nullptr) {
      EXPECT_EQ(form, c.form) << c.text;
    }
    // A refusal must come with a reason, whatever its wording.
    if (!ok) {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

// A program with one counter, fixed at construction, and a readiness switch the test flips while
// an endpoint is serving it.
class FakeMetrics final : public kvxops::ProgramMetrics {
 public:
  explicit FakeMetrics(double value) : value_(value) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    kvxops::MetricSet set;
    set.Counter("kvx_fake_total", "a count", value_, {{"mode", "sync"}});
    return set.Take();
  }
  // An empty string means ready; other text is the reason, which /readyz puts after "not ready: "
  // in its 503 body.
  std::string NotReady() const override { return ready ? "" : "warming"; }
  // Atomic because the test thread writes it while the endpoint answers requests on another
  // thread: Get blocks its caller until the reply is in.
  std::atomic<bool> ready{false};

 private:
  const double value_;
};

// The status code and body of GET path on 127.0.0.1:port; 0 when the
// connection failed.
std::pair<int, std::string> Get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, ""};
  }
  // Connection: close makes the server end the connection after its reply. The read loop below
  // stops only at end of stream or an error, so on a kept-alive connection it would wait on.
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return {0, ""};
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, n);
  close(fd);
  // In "HTTP/1.1 503 ..." the first space is at index 8, so the three characters from index 9 give
  // 503. The body starts four characters past the start of the blank line's "\r\n\r\n".
  const size_t space = reply.find(' ');
  const size_t body = reply.find("\r\n\r\n");
  if (space == std::string::npos || body == std::string::npos) return {0, ""};
  return {std::stoi(reply.substr(space + 1, 3)), reply.substr(body + 4)};
}

int PortOf(const std::string& bound) {
  // The last colon is the one before the port, so colons inside a bracketed IPv6 address do no
  // harm: "[::1]:9464" gives 9464.
  return std::stoi(bound.substr(bound.rfind(':') + 1));
}

// Two endpoints in one process: each answers /readyz from its own
// program, /metrics with its own books, and /healthz always.
TEST(MetricsEndpoint, EachEndpointServesItsOwnProgram) {
  // The values differ so that an endpoint serving the other program's counter would be noticed.
  auto first = std::make_shared<FakeMetrics>(7);
  auto second = std::make_shared<FakeMetrics>(11);
  kvxops::MetricsEndpoint a(first), b(second);
  std::string bound_a, bound_b, error;
  // Port 0 lets the system pick a free port; the address really bound comes back in bound_a.
  ASSERT_TRUE(a.Start("0", &bound_a, &error)) << error;
  ASSERT_TRUE(b.Start("127.0.0.1:0", &bound_b, &error)) << error;
  const int pa = PortOf(bound_a), pb = PortOf(bound_b);
  ASSERT_NE(pa, 0);
  ASSERT_NE(pa, pb);

  // Only the second program is ready here, so answers taken from the wrong program would show up
  // as swapped status codes.
  second->ready = true;
  EXPECT_EQ(Get(pa, "/readyz"), std::make_pair(503, std::string(
                                                        "not ready: warming\n")));
  EXPECT_EQ(Get(pb, "/readyz"), std::make_pair(200, std::string("ready\n")));
  // Set after Start and after a 503, so the 200 that follows shows readiness is asked for at each
  // request, not remembered.
  first->ready = true;
  EXPECT_EQ(Get(pa, "/readyz").first, 200);
  EXPECT_EQ(Get(pa, "/healthz"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(Get(pa, "/nothing").first, 404);

  const std::string ma = Get(pa, "/metrics").second;
  const std::string mb = Get(pb, "/metrics").second;
  EXPECT_NE(ma.find("# TYPE kvx_fake_total counter"), std::string::npos) << ma;
  EXPECT_NE(ma.find("kvx_fake_total{mode=\"sync\"} 7"), std::string::npos)
      << ma;
  EXPECT_NE(mb.find("kvx_fake_total{mode=\"sync\"} 11"), std::string::npos)
      << mb;
}

TEST(MetricsEndpoint, PortInUseAndMalformedAddressAreRefused) {
  auto metrics = std::make_shared<FakeMetrics>(1);
  kvxops::MetricsEndpoint holder(metrics);
  std::string bound, error;
  ASSERT_TRUE(holder.Start("0", &bound, &error)) << error;

  {
    // Another endpoint of the same program: refused, and its end leaves
    // the first one serving that program's readiness.
    kvxops::MetricsEndpoint second(metrics);
    std::string again;
    // bound is the exact address holder is listening at, so this bind has to fail.
    EXPECT_FALSE(second.Start(bound, &again, &error));
    EXPECT_NE(error.find("cannot listen at " + bound + " for metrics"),
              std::string::npos)
        << error;
    // 99999 is above 65535, the highest port, so the address itself is refused.
    EXPECT_FALSE(second.Start("127.0.0.1:99999", &again, &error));
    EXPECT_NE(error.find("the port must be"), std::string::npos) << error;
  }
  // Flipped only once the second endpoint is gone: holder must still be reading this same object.
  metrics->ready = true;
  EXPECT_EQ(Get(PortOf(bound), "/healthz").first, 200);
  EXPECT_EQ(Get(PortOf(bound), "/readyz"),
            std::make_pair(200, std::string("ready\n")));
}

// An endpoint that ended no longer answers, and a new one on the same
// port serves its own program.
TEST(MetricsEndpoint, EndedEndpointLeavesThePort) {
  auto first = std::make_shared<FakeMetrics>(1);
  std::string bound, error;
  {
    kvxops::MetricsEndpoint e(first);
    ASSERT_TRUE(e.Start("0", &bound, &error)) << error;
  }
  // The endpoint was destroyed at the end of the block, so the connection fails and Get returns 0.
  EXPECT_EQ(Get(PortOf(bound), "/healthz").first, 0);
  auto second = std::make_shared<FakeMetrics>(2);
  // The first program was never made ready, so the 200 below can only come from the second.
  second->ready = true;
  kvxops::MetricsEndpoint e(second);
  std::string again;
  ASSERT_TRUE(e.Start(bound, &again, &error)) << error;
  EXPECT_EQ(Get(PortOf(again), "/readyz").first, 200);
}

}  // namespace
