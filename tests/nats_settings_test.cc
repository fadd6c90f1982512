// The host's <transport kind="nats"> settings as the program reads them:
// a good file gives the bus with the shared settings copied over, and
// every bad attribute is a usage error whose line names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "programs/host_config.h"
#include "transport/nats/nats_options.h"

namespace {

// Leaves the host element open; Parse adds the transport element and the closing tag, so each test
// supplies only the part it is about.
constexpr const char* kHead =
    "<host><plugin/><pub><AppInfo SvrName='s' SvrID='1' AppName='a' "
    "AppID='2'/></pub>\n";

// Filled through a pointer, since Parse uses ASSERT_GE and must therefore return void.
struct Parsed {
  kvxtool::ParseOutcome outcome;
  std::string error;
  kvxtool::HostSettings settings;
};

// Parses a file holding `transport` (and `extra` options).
void Parse(const std::string& transport, std::vector<std::string> extra,
           Parsed* out) {
  // A writable array, because mkstemp replaces the X characters in place with the name it created.
  char path[] = "/tmp/kvx_nats_settings_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ParseSettings opens the file.
  std::ofstream(path) << kHead << transport << "\n</host>\n";
  std::vector<std::string> args = {"commagent-host", "--config", path};
  args.insert(args.end(), extra.begin(), extra.end());
  // argv points into the strings of args, so args must be complete before this loop and stay
  // unchanged until ParseSettings returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  out->outcome = kvxtool::ParseSettings(static_cast<int>(argv.size()),
                                        argv.data(), "plugin.so",
                                        &out->settings, &out->error);
  unlink(path);
}

TEST(NatsHostSettings, AGoodFileGivesTheBus) {
  Parsed p;
  Parse("<transport kind='nats' servers='nats://127.0.0.1:4222, "
        "nats://127.0.0.1:4223' service='echo' subject_prefix='a.b' "
        "inbox='h1' fail_fast='1' connect_timeout_ms='700' drain_ms='50' "
        "reconnect_wait_ms='20' pending_msgs_limit='100'/>",
        {"--insecure"}, &p);
  ASSERT_EQ(p.outcome, kvxtool::ParseOutcome::kRun) << p.error;
  const kvxtool::HostSettings& s = p.settings;
  EXPECT_TRUE(s.use_transport);
  ASSERT_EQ(s.transport_kind(), "nats");
  const auto& nats = static_cast<const kvxhost::NatsOptions&>(
      s.transport_options());
  EXPECT_EQ(nats.service, "echo");
  EXPECT_EQ(nats.subject_prefix, "a.b");
  EXPECT_EQ(nats.inbox, "h1");
  EXPECT_EQ(nats.fail_fast, 1);
  EXPECT_EQ(nats.connect_timeout_ms, 700);
  EXPECT_EQ(nats.drain_ms, 50);
  EXPECT_EQ(nats.reconnect_wait_ms, 20);
  EXPECT_EQ(nats.pending_msgs_limit, 100);
  EXPECT_LE(kvxhost::NatsOptions().reconnect_wait_ms, 100);
}

TEST(NatsHostSettings, OptionsOverrideAndSelectTheBus) {
  Parsed p;
  Parse("", {"--nats", "nats://127.0.0.1:5000", "--service", "svc",
             "--inbox", "me", "--connections", "7", "--insecure"},
        &p);
  ASSERT_EQ(p.outcome, kvxtool::ParseOutcome::kRun) << p.error;
  ASSERT_EQ(p.settings.transport_kind(), "nats");
  const auto& nats = static_cast<const kvxhost::NatsOptions&>(
      p.settings.transport_options());
  EXPECT_EQ(nats.servers, "nats://127.0.0.1:5000");
  EXPECT_EQ(nats.service, "svc");
  EXPECT_EQ(nats.inbox, "me");
  EXPECT_EQ(nats.connections, 7);
}

TEST(NatsHostSettings, EveryBadAttributeIsNamed) {
  const struct {
    const char* transport;
    const char* named;
  } cases[] = {
      {"<transport kind='bus'/>", "\"kind\""},
      {"<transport kind='nats' endpoint='tcp://127.0.0.1:1'/>", "\"endpoint\""},
      {"<transport kind='nats' send_hwm='10'/>", "\"send_hwm\""},
      {"<transport kind='nats' secret_key='k'/>", "\"secret_key\""},
      {"<transport servers='nats://127.0.0.1:1'/>", "\"servers\""},
      {"<transport kind='nats' servers=''/>", "servers"},
      {"<transport kind='nats' servers='127.0.0.1:4222'/>", "servers"},
      {"<transport kind='nats' service='a b'/>", "service"},
      {"<transport kind='nats' subject_prefix='*'/>", "subject_prefix"},
      {"<transport kind='nats' inbox='x.y'/>", "inbox"},
      {"<transport kind='nats' creds='/nonexistent/creds'/>", "creds"},
      {"<transport kind='nats' nkey_seed='/nonexistent/seed'/>", "nkey_seed"},
      {"<transport kind='nats' tls_ca='/nonexistent/ca.pem'/>", "tls_ca"},
      {"<transport kind='nats' tls_key='/nonexistent/k.pem'/>", "tls_cert"},
      {"<transport kind='nats' reconnect_wait_ms='0'/>", "\"reconnect_wait_ms\""},
      {"<transport kind='nats' reconnect_buffer_bytes='x'/>",
       "\"reconnect_buffer_bytes\""},
      {"<transport kind='nats' pending_msgs_limit='-1'/>",
       "\"pending_msgs_limit\""},
      {"<transport kind='nats' pending_bytes_limit='1'/>",
       "\"pending_bytes_limit\""},
      {"<transport kind='nats' send_asap='2'/>", "\"send_asap\""},
      {"<transport kind='nats' fail_fast='yes'/>", "\"fail_fast\""},
      {"<transport kind='nats' connect_timeout_ms='-5'/>",
       "\"connect_timeout_ms\""},
      {"<transport kind='nats' sevrers='nats://127.0.0.1:1'/>", "\"sevrers\""},
      {"<transport kind='nats' ping_interval_ms='5'/>", "\"ping_interval_ms\""},
      {"<transport kind='nats' max_pings_out='0'/>", "\"max_pings_out\""},
      {"<transport kind='nats' write_deadline_ms='-1'/>",
       "\"write_deadline_ms\""},
      {"<transport kind='nats' send_queue='0'/>", "\"send_queue\""},
      {"<transport kind='nats' connections='0'/>", "\"connections\""},
      {"<transport kind='nats' connections='65'/>", "\"connections\""},
      {"<transport kind='nats' send_timeout_ms='0'/>", "\"send_timeout_ms\""},
      {"<transport kind='nats' connect_attempt_ms='250'/>",
       "\"connect_attempt_ms\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    Parsed p;
    Parse(c.transport, {}, &p);
    EXPECT_EQ(p.outcome, kvxtool::ParseOutcome::kUsageError);
    EXPECT_NE(p.error.find(c.named), std::string::npos) << p.error;
  }
}

// The command line is held to the chosen transport as the file is: an
// option of the other one is a usage error whose line names it, the
// transport the run uses and why (never a kind the user did not write);
// the bus without authentication needs --insecure.
TEST(NatsHostSettings, OptionsOfTheOtherTransportAndNoAuthAreRefused) {
  const std::string url = "nats://127.0.0.1:5000";
  const struct {
    const char* transport;
    std::vector<std::string> args;
    std::vector<std::string> said;  // all of them in the line
    const char* not_said;
  } cases[] = {
      {"", {"--nats", url, "--secret-key", "/nonexistent", "--insecure"},
       {"--secret-key is read by ZeroMQ only", "uses NATS (--nats was given)"},
       nullptr},
      {"", {"--nats", url, "--endpoint", "tcp://127.0.0.1:1", "--insecure"},
       {"--endpoint is read by ZeroMQ only"}, nullptr},
      {"<transport endpoint='tcp://127.0.0.1:5555'/>",
       {"--nats", url, "--insecure"},
       {"attribute \"endpoint\" of <transport> is read by ZeroMQ only",
        "--nats was given"},
       "kind=\"nats\""},
      {"<transport kind='zmq'/>", {"--nats", url, "--send-hwm", "5"},
       {"--send-hwm is read by ZeroMQ only"}, nullptr},
      {"<transport/>", {"--creds", "/nonexistent"},
       {"--creds is read by NATS only", "uses ZeroMQ"}, nullptr},
      {"<transport kind='zmq'/>", {"--inbox", "me"},
       {"--inbox is read by NATS only",
        "kind=\"zmq\" of <transport> in"},
       nullptr},
      {"<transport/>", {"--insecure"},
       {"--insecure is read on the NATS bus only", "uses ZeroMQ"}, nullptr},
      {"", {"--insecure"}, {"--insecure", "in-process stage"}, nullptr},
      {"<transport kind='nats'/>", {},
       {"without authentication", "--nkey-seed", "--insecure"}, nullptr},
      {"", {"--nats", url}, {"without authentication"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string trace = c.transport;
    for (const std::string& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    Parsed p;
    Parse(c.transport, c.args, &p);
    EXPECT_EQ(p.outcome, kvxtool::ParseOutcome::kUsageError);
    for (const std::string& said : c.said) {
      EXPECT_NE(p.error.find(said), std::string::npos) << p.error;
    }
    if (c.not_said != nullptr) {
      EXPECT_EQ(p.error.find(c.not_said), std::string::npos) << p.error;
    }
  }
  // Given --insecure, or a way to authenticate, the bus runs.
  Parsed p;
  Parse("<transport kind='nats'/>", {"--insecure"}, &p);
  EXPECT_EQ(p.outcome, kvxtool::ParseOutcome::kRun) << p.error;
  EXPECT_TRUE(p.settings.insecure);
}

}  // namespace
