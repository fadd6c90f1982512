// Certificate files and allow-lists as the programs read them, and the
// ZAP handler against real CURVE sockets on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/temp_files.h"
#include "transport/zmq/curve_keys.h"

namespace {

using kvxtest::TempDir;
using kvxtest::WriteFile;

// Key text of one real pair, made for each test.
struct Pair {
  std::string pub, sec;
  // The constructor uses EXPECT because gtest's ASSERT macros return from the enclosing function
  // and cannot be used in a constructor.
  Pair() {
    // zmq_curve_keypair writes each key as 40 Z85 characters and a terminating NUL, hence 41
    // bytes.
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
  // The secret text contains the whole public text, so the same certificate can be read either
  // way; the row "secret read as public" relies on this.
  const std::string sec = pub + "    secret-key = \"" + a.sec + "\"\n";
  struct Row {
    const char* what;
    std::string text;
    bool need_secret;
    bool ok;
  };
  // Each refused row breaks one thing only. The short key has 39 characters instead of 40, while
  // the run of '~' has the right length but lies outside the Z85 alphabet. The two public keys are
  // identical and still refused, and the secret of the other pair is well formed but does not
  // belong to the public key beside it.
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
      // A secret that was not asked for is not handed over: the secret certificate read with
      // need_secret false must leave secret_key empty.
      EXPECT_EQ(c.secret_key, r.need_secret ? a.sec : "") << r.what;
    } else {
      EXPECT_FALSE(error.empty()) << r.what;
    }
  }
}

// The argument is a base name: "svc" yields svc.key and svc.key_secret, and both are read back
// through ReadCertificateFile to show that writer and reader agree on the format.
TEST(CertificateTest, KeygenWritesAPairThatReadsBackAndReplacesNothing) {
  const std::string dir = TempDir();
  std::vector<std::string> written;
  std::string error;
  ASSERT_TRUE(kvxhost::WriteKeyPair(dir + "/svc", &written, &error)) << error;
  ASSERT_EQ(written.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/svc.key_secret").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps only the permission bits for the
  // comparison.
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
  // The list was cleared before the call, so an entry here could only come from the refused one.
  EXPECT_TRUE(written.empty());
  // A secret others may read is refused; the public one is not a secret.
  ::chmod((dir + "/svc.key_secret").c_str(), 0640);
  // The same file was accepted above with mode 0600; only the group read bit has changed since, so
  // the refusal is due to the mode.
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
  // This file holds no key and would be refused if loaded alone, yet the directory must still load
  // with exactly the keys of its two .key files.
  WriteFile(dir + "/hosts/notes.txt", "no keys here\n");
  // Several public-key lines are allowed in a list, unlike in a certificate, where
  // ParseCertificate refuses a second one.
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

// Key and allow-list paths that are not small regular files are refused
// at once with a line naming them (never read: a FIFO would block, a
// device never end), and a public certificate given as the secret one says
// so before its mode is judged.
TEST(CertificateTest, KeyPathsThatAreNotFilesAreRefusedAtOnce) {
  const std::string dir = TempDir();
  const Pair a;
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/hosts").c_str(), 0700), 0);
  WriteFile(dir + "/hosts/a.key", "public-key = \"" + a.pub + "\"\n");
  ASSERT_EQ(::mkfifo((dir + "/hosts/b.key").c_str(), 0600), 0);
  // 65 * 1024 is 66560 bytes of comment. Mode 0600 keeps the permission check from being the
  // reason for the refusal.
  WriteFile(dir + "/huge", std::string(65 * 1024, '#'), 0600);
  WriteFile(dir + "/public.key", "public-key = \"" + a.pub + "\"\n", 0644);
  struct Row {
    std::string path;
    bool allow_list;  // else read as a secret certificate
    const char* why;
  };
  const Row rows[] = {
      {dir + "/fifo", true, "a FIFO"},
      {dir + "/fifo", false, "a FIFO"},
      {"/dev/zero", true, "a character device"},
      {"/dev/zero", false, "a character device"},
      {dir + "/hosts", true, "hosts/b.key is a FIFO"},
      {dir + "/hosts", false, "a directory"},
      {dir + "/huge", true, "larger than"},
      {dir + "/huge", false, "larger than"},
      {dir + "/public.key", false, "no secret-key line"},
  };
  for (const Row& r : rows) {
    std::string error;
    // The load runs on its own thread so that a blocking open or read shows up as a timeout. error
    // is declared before the future, whose destructor waits for the task, so the string outlives
    // the thread that writes to it.
    auto load = std::async(std::launch::async, [&r, &error] {
      if (r.allow_list) {
        std::set<std::string> keys;
        return kvxhost::LoadAllowList(r.path, &keys, &error);
      }
      kvxhost::CurveCertificate c;
      return kvxhost::ReadCertificateFile(r.path, true, &c, &error);
    });
    ASSERT_EQ(load.wait_for(std::chrono::seconds(5)),
              std::future_status::ready)
        << r.path << " blocked";
    // get() must come before error is read, because it guarantees that the other thread has
    // finished writing it.
    EXPECT_FALSE(load.get()) << r.path;
    EXPECT_NE(error.find(r.why), std::string::npos) << r.path << ": " << error;
  }
}

// A CURVE server on loopback with the handler; clients with their keys.
TEST(ZapHandlerTest, OnlyAdmittedKeysGetTheirMessagesThrough) {
  const Pair service, admitted, stranger;
  // Declared first and so destroyed last: the handler and all sockets must be gone before the
  // context can terminate.
  zmq::context_t context(1);
  kvxhost::ZapHandler zap(&context, {admitted.pub});
  std::string error;
  // libzmq passes its authentication requests to a handler inside the same context. Without one
  // running, CURVE alone admits any client that knows the service key, so the handler starts
  // before the router binds.
  ASSERT_TRUE(zap.Start(&error)) << error;
  zmq::socket_t router(context, zmq::socket_type::router);
  router.set(zmq::sockopt::linger, 0);
  router.set(zmq::sockopt::curve_server, 1);
  router.set(zmq::sockopt::curve_secretkey, service.sec);
  // A refused client produces no event on the router, so refusal is seen as 300 ms of silence,
  // after which recv returns no value.
  router.set(zmq::sockopt::rcvtimeo, 300);
  router.bind("tcp://127.0.0.1:*");
  // The bind left the port to the system; last_endpoint gives the actual address for the dealers.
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
    // A refused dealer still has its message queued. Linger 0 discards it on close, otherwise
    // terminating the context would wait for it.
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::curve_serverkey, r.server_key);
    dealer.set(zmq::sockopt::curve_publickey, r.client->pub);
    dealer.set(zmq::sockopt::curve_secretkey, r.client->sec);
    dealer.connect(endpoint);
    dealer.send(zmq::buffer(std::string(r.what)), zmq::send_flags::dontwait);
    // [routing id, text] when it came through.
    zmq::message_t id, text;
    // The order matters: the text is received only after a routing id that announces a further
    // part.
    const bool got = router.recv(id).has_value() && id.more() &&
                     router.recv(text).has_value();
    EXPECT_EQ(got, r.through) << r.what;
    if (got) {
      EXPECT_EQ(text.to_string(), r.what);
    }
  }
  // The admitted key is used in two rows but counts once, because a handshake made for the wrong
  // service key fails before the handler is asked.
  EXPECT_EQ(zap.admitted(), 1);
  // Only a lower bound, so a dealer that connects again and is refused again does not fail the
  // test.
  EXPECT_GE(zap.refused(), 1);
  // The router closes first, so no handshake can arrive once the handler has stopped.
  router.close();
  zap.Stop();
}

}  // namespace
