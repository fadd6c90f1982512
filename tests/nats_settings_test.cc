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
  // The server list has a space after its comma, which must not make the file invalid.
  Parse("<transport kind='nats' servers='nats://127.0.0.1:4222, "
        "nats://127.0.0.1:4223' service='echo' subject_prefix='a.b' "
        "inbox='h1' fail_fast='1' connect_timeout_ms='700' drain_ms='50' "
        "reconnect_wait_ms='20' pending_msgs_limit='100'/>",
        {}, &p);
  ASSERT_EQ(p.outcome, kvxtool::ParseOutcome::kRun) << p.error;
  const kvxtool::HostSettings& s = p.settings;
  EXPECT_TRUE(s.use_transport);
  EXPECT_TRUE(s.use_nats);
  EXPECT_EQ(s.nats.service, "echo");
  EXPECT_EQ(s.nats.subject_prefix, "a.b");
  EXPECT_EQ(s.nats.inbox, "h1");
  EXPECT_EQ(s.nats.fail_fast, 1);
  EXPECT_EQ(s.nats.connect_timeout_ms, 700);
  EXPECT_EQ(s.nats.drain_ms, 50);
  EXPECT_EQ(s.nats.reconnect_wait_ms, 20);
  EXPECT_EQ(s.nats.pending_msgs_limit, 100);
  // This checks the built-in default, not the file's value of 20: without any setting, the wait
  // between reconnects is at most 100 ms.
  EXPECT_LE(kvxhost::NatsOptions().reconnect_wait_ms, 100);
}

// The file has no transport element at all, so --nats by itself must switch the bus on, and the
// other options must reach the same settings that the attributes fill.
TEST(NatsHostSettings, OptionsOverrideAndSelectTheBus) {
  Parsed p;
  Parse("", {"--nats", "nats://127.0.0.1:5000", "--service", "svc",
             "--inbox", "me"},
        &p);
  ASSERT_EQ(p.outcome, kvxtool::ParseOutcome::kRun) << p.error;
  EXPECT_TRUE(p.settings.use_nats);
  EXPECT_EQ(p.settings.nats.servers, "nats://127.0.0.1:5000");
  EXPECT_EQ(p.settings.nats.service, "svc");
  EXPECT_EQ(p.settings.nats.inbox, "me");
}

TEST(NatsHostSettings, EveryBadAttributeIsNamed) {
  const struct {
    const char* transport;
    // Text the error must contain. Where the quotes are part of it, the message has to show the
    // attribute name in quotes; the bare names match with or without them.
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
  };
  for (const auto& c : cases) {
    // Adds the element to every failure in this pass, including one raised inside Parse, where the
    // row would otherwise be unknown.
    SCOPED_TRACE(c.transport);
    // Fresh for each row, so an error left by the previous one cannot satisfy the search below.
    Parsed p;
    Parse(c.transport, {}, &p);
    EXPECT_EQ(p.outcome, kvxtool::ParseOutcome::kUsageError);
    EXPECT_NE(p.error.find(c.named), std::string::npos) << p.error;
  }
}

}  // namespace
