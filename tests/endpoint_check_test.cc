// Checks on the endpoint a service listens at: what counts as local, and
// the ipc paths that are refused before a bind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
