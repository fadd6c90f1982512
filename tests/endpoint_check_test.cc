// Checks on the endpoint a service listens at: what counts as local, and
// the ipc paths that are refused before a bind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.h"
#include "transport/zmq/endpoint_check.h"

namespace {

using kvxtest::TempDir;
using kvxtest::WriteFile;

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
  EXPECT_FALSE(kvxhost::IpcEndpoint("ipc://" + dir + "/file", false).Prepare(&error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  // A missing directory is made 0700.
  {
    kvxhost::IpcEndpoint fresh("ipc://" + dir + "/sub/s.ipc", false);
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
  ASSERT_EQ(::listen(fd, 0), 0);
  kvxhost::IpcEndpoint live("ipc://" + path, false);
  EXPECT_FALSE(live.Prepare(&error));
  EXPECT_NE(error.find("already answers"), std::string::npos) << error;
  // One that never accepts, its backlog full: still live, and found so at
  // once (a blocking connect would wait for good, signals masked).
  std::vector<int> pending;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pending.push_back(c);
  }
  auto full = std::async(std::launch::async, [&] {
    std::string why;
    const bool ok = kvxhost::IpcEndpoint("ipc://" + path, false).Prepare(&why);
    return std::make_pair(ok, why);
  });
  ASSERT_EQ(full.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [full_ok, full_why] = full.get();
  EXPECT_FALSE(full_ok);
  EXPECT_NE(full_why.find("already answers"), std::string::npos) << full_why;
  for (int c : pending) ::close(c);
  ::close(fd);
  EXPECT_TRUE(live.Prepare(&error)) << error;
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // the stale socket is gone
  // The abstract namespace has no file to check: refused unless shared
  // places are allowed.
  EXPECT_FALSE(
      kvxhost::IpcEndpoint("ipc://@kvx-abstract", false).Prepare(&error));
  EXPECT_NE(error.find("abstract namespace"), std::string::npos) << error;
  EXPECT_TRUE(
      kvxhost::IpcEndpoint("ipc://@kvx-abstract", true).Prepare(&error))
      << error;
}

// Places where someone other than this user could delete the socket and
// bind one of their own: the directory itself, or one above it, that
// others may write or that another user owns; a link; the abstract
// namespace. Prepare refuses them before it makes or removes anything,
// unless shared places are allowed.
TEST(EndpointCheckTest, SharedIpcPlacesAreRefusedUnlessAllowed) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  auto make = [&](const std::string& sub, mode_t mode) {
    const std::string path = dir + "/" + sub;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  make("private", 0700);
  make("open", 0777);
  make("group", 0770 | 020);
  make("sticky", 01777);
  make("sticky/mine", 0700);
  make("open/mine", 0700);
  ASSERT_EQ(::symlink((dir + "/private").c_str(), (dir + "/link").c_str()),
            0);
  // A directory of another user: as root, one given to nobody; otherwise
  // "/", which root owns.
  std::string foreign = "/";
  if (::geteuid() == 0) {
    make("nobody", 0700);
    ASSERT_EQ(::chown((dir + "/nobody").c_str(), 65534, 65534), 0);
    foreign = dir + "/nobody";
  }
  struct Row {
    std::string endpoint;
    const char* why;  // empty: accepted
  };
  const Row rows[] = {
      {"ipc://" + dir + "/private/s.ipc", ""},
      {"ipc://" + dir + "/sticky/mine/s.ipc", ""},
      {"ipc://" + dir + "/fresh/s.ipc", ""},  // made 0700 by Prepare
      {"ipc://" + dir + "/open/s.ipc", "has mode 0777"},
      {"ipc://" + dir + "/group/s.ipc", "has mode 0770"},
      {"ipc://" + dir + "/sticky/s.ipc", "has mode 1777"},
      {"ipc://" + dir + "/open/mine/s.ipc", "open has mode 0777"},
      {"ipc://" + dir + "/open/fresh/s.ipc", "open has mode 0777"},
      {"ipc://" + dir + "/link/s.ipc", "is a symbolic link"},
      {"ipc://" + foreign + (foreign == "/" ? "" : "/") + "s.ipc",
       "is owned by user"},
      {"ipc://@kvx-abstract", "abstract namespace"},
      {"tcp://127.0.0.1:5555", ""},
  };
  for (const Row& r : rows) {
    const std::string problem = kvxhost::SharedIpcProblem(r.endpoint);
    std::string error;
    kvxhost::IpcEndpoint strict(r.endpoint, false);
    const bool prepared = strict.Prepare(&error);
    if (r.why[0] == '\0') {
      EXPECT_EQ(problem, "") << r.endpoint;
      EXPECT_TRUE(prepared) << r.endpoint << ": " << error;
      continue;
    }
    EXPECT_NE(problem.find(r.why), std::string::npos)
        << r.endpoint << ": " << problem;
    EXPECT_NE(problem.find("--allow-shared-ipc"), std::string::npos);
    EXPECT_FALSE(prepared) << r.endpoint;
    EXPECT_EQ(error, problem);
    EXPECT_TRUE(kvxhost::IsSharedIpc(r.endpoint) ||
                r.endpoint.compare(0, 6, "ipc://") != 0);
    // Nothing was made in a refused place.
    struct stat st {};
    EXPECT_NE(::lstat((dir + "/open/fresh").c_str(), &st), 0);
  }
  // Allowed: the place is taken as found.
  std::string error;
  EXPECT_TRUE(kvxhost::IpcEndpoint("ipc://" + dir + "/open/s.ipc", true)
                  .Prepare(&error))
      << error;
}

}  // namespace
