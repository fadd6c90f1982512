// The endpoint options' syntax, checked before any socket sees the text:
// every form the programs serve is taken, every malformed one is refused
// with what is wrong, for the host's list and the service's one endpoint.
#include "programs/settings_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvxtool::EndpointSyntaxOk;

TEST(EndpointSyntaxTest, TakesEveryFormTheProgramsServe) {
  const struct {
    const char* endpoint;
    bool host, service;  // taken by the host's option, by the service's
  } cases[] = {
      {"tcp://127.0.0.1:5555", true, true},
      {"tcp://localhost:1", true, true},
      {"tcp://[::1]:65535", true, true},
      {"tcp://eth0:5555", true, true},
      {"tcp://*:5555", true, true},
      {"ipc:///tmp/commagent/service.ipc", true, true},
      {"ipc://@kvx-abstract", true, true},
      // A free port is the service's to pick, never the host's to connect.
      {"tcp://127.0.0.1:*", false, true},
      {"tcp://0.0.0.0:0", false, true},
      {"tcp://[::]:0", false, true},
      // Several services, blanks around the commas, only for the host.
      {"tcp://127.0.0.1:5555, tcp://127.0.0.1:5556,ipc:///tmp/x.ipc", true,
       false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(EndpointSyntaxOk(c.endpoint, false, &why), c.host)
        << c.endpoint << ": " << why;
    why.clear();
    EXPECT_EQ(EndpointSyntaxOk(c.endpoint, true, &why), c.service)
        << c.endpoint << ": " << why;
  }
}

TEST(EndpointSyntaxTest, RefusesMalformedOnesSayingWhy) {
  const struct {
    const char* endpoint;
    const char* why;
  } cases[] = {
      {"127.0.0.1:5555", "it has no tcp:// or ipc:// scheme"},
      {"", "an endpoint is empty"},
      {"inproc://x", "it has no tcp:// or ipc:// scheme"},
      {"udp://127.0.0.1:5555", "it has no tcp:// or ipc:// scheme"},
      {"tcp://127.0.0.1", "it has no :PORT"},
      {"tcp://127.0.0.1:", "it has no :PORT"},
      {"tcp://:5555", "\"\" is not a host"},
      {"tcp://::1:5555", "\"::1\" is not a host"},
      {"tcp://127.0.0.1:5555:", "it has no :PORT"},
      {"tcp://127.0.0.1:65536", "the port \"65536\" is not a number"},
      {"tcp://127.0.0.1:-1", "the port \"-1\" is not a number"},
      {"tcp://127.0.0.1:55x", "the port \"55x\" is not a number"},
      {"ipc://", "ipc:// has no path"},
  };
  for (const auto& c : cases) {
    for (const bool listen : {false, true}) {
      std::string why;
      EXPECT_FALSE(EndpointSyntaxOk(c.endpoint, listen, &why))
          << c.endpoint << (listen ? " (listen)" : " (connect)");
      EXPECT_NE(why.find(c.why), std::string::npos)
          << c.endpoint << ": " << why;
    }
  }
  // A list is for the host only; a bad member spoils it.
  std::string why;
  EXPECT_FALSE(EndpointSyntaxOk("tcp://127.0.0.1:5555,", false, &why));
  EXPECT_EQ(why, "an endpoint is empty");
  EXPECT_FALSE(EndpointSyntaxOk("tcp://a:1,tcp://b", false, &why));
  EXPECT_EQ(why, "it has no :PORT");
  EXPECT_FALSE(EndpointSyntaxOk("tcp://a:1,tcp://b:2", true, &why));
}

}  // namespace
