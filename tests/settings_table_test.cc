// The endpoint options' syntax, checked before any socket sees the text:
// every form the programs serve is taken, every malformed one is refused
// with what is wrong, for the host's list and the service's one endpoint.
#include "programs/settings_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/xml_config.h"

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

// One file for both programs: the host's failover list under <transport>
// is no endpoint a service can listen on, and the service refuses it
// ("is not a host") unless its own --endpoint replaces it; then the file's
// value is not read at all. A bad option is still refused, naming it.
TEST(SettingOptionsTest, AnOptionReplacesTheFilesValueUnread) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* endpoint_or_error;
  };
  const Case cases[] = {
      {{}, false, "\"127.0.0.1:5555,tcp://127.0.0.1\" is not a host"},
      {{"--endpoint", "tcp://127.0.0.1:6000"}, true, "tcp://127.0.0.1:6000"},
      {{"--endpoint", "tcp://127.0.0.1:6000,tcp://127.0.0.1:6001"}, false,
       "--endpoint must be"},
  };
  kvxhost::XmlConfig xml;
  std::string error;
  ASSERT_TRUE(xml.LoadString(
      "<host><transport endpoint=\"tcp://127.0.0.1:5555,tcp://127.0.0.1:5556\"/></host>",
      &error)) << error;
  for (const Case& c : cases) {
    std::string endpoint;
    const std::vector<kvxtool::Setting> table = {
        {"transport", "endpoint", "--endpoint", "where to listen",
         kvxtool::Setting::kListenEndpoint, &endpoint}};
    CLI::App app;
    const kvxtool::SettingOptions options(&app, table);
    std::vector<std::string> argv_text = {"service"};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    ASSERT_EQ(kvxtool::ParseCommandLine(&app, static_cast<int>(argv.size()),
                                        argv.data(), &error),
              kvxtool::CommandLine::kParsed) << error;
    error.clear();
    EXPECT_EQ(options.Apply(xml.Root(), "both.xml", &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(endpoint, c.endpoint_or_error);
    } else {
      EXPECT_NE(error.find(c.endpoint_or_error), std::string::npos) << error;
    }
  }
}

}  // namespace
