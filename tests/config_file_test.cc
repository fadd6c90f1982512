// Reading a file the configuration names: what is refused, at once and
// without reading it (a FIFO, a device, a directory, an oversized file),
// what is read whole, and the mode handed back for OwnerOnlyProblem.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/temp_files.h"
#include "transport/config_file.h"

namespace {

using kvxtest::TempDir;
using kvxtest::WriteFile;

struct Read {
  bool ok = false;
  std::string text;
  mode_t mode = 0;
  std::string error;
};

Read ReadFile(const std::string& path, size_t max_bytes) {
  Read r;
  r.ok = kvxhost::ReadConfigFile(path, max_bytes, &r.text, &r.mode, &r.error);
  return r;
}

// Each kind of path that is not a small regular file: refused, with a line
// naming the path and why. Run on another thread with a deadline, so a
// read that blocks (a FIFO with no writer) or never ends (/dev/zero) fails
// the test instead of hanging it.
TEST(ConfigFileTest, RefusesWhatIsNotASmallRegularFileAtOnce) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/dir").c_str(), 0700), 0);
  WriteFile(dir + "/big", std::string(1025, 'k'), 0600);
  struct Row {
    std::string path;
    const char* why;  // in the error line
  };
  const Row rows[] = {
      {dir + "/fifo", "a FIFO"},
      {"/dev/zero", "a character device"},
      {"/dev/null", "a character device"},
      {dir + "/dir", "a directory"},
      {dir + "/big", "larger than 1024 bytes"},
      {dir + "/missing", "No such file or directory"},
  };
  for (const Row& r : rows) {
    auto read = std::async(std::launch::async,
                           [&r] { return ReadFile(r.path, 1024); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)),
              std::future_status::ready)
        << r.path << " blocked";
    const Read got = read.get();
    EXPECT_FALSE(got.ok) << r.path;
    EXPECT_TRUE(got.text.empty()) << r.path;
    EXPECT_NE(got.error.find(r.path), std::string::npos) << got.error;
    EXPECT_NE(got.error.find(r.why), std::string::npos) << got.error;
  }
}

// A file up to the limit is read whole, whatever its mode; one byte more
// is refused. A file that says it is empty but is not (as /proc's files
// do) is still read only up to the limit plus one.
TEST(ConfigFileTest, ReadsUpToTheLimitAndHandsBackTheMode) {
  const std::string dir = TempDir();
  struct Row {
    size_t size;
    mode_t mode;
    bool ok;
  };
  const Row rows[] = {
      {0, 0600, true}, {1024, 0600, true}, {1024, 0644, true},
      {1025, 0600, false}, {300, 0400, true}, {10, 0755, true},
  };
  for (const Row& r : rows) {
    const std::string path = dir + "/f" + std::to_string(r.size) + "_" +
                             std::to_string(r.mode);
    const std::string text(r.size, 'a');
    WriteFile(path, text, r.mode);
    const Read got = ReadFile(path, 1024);
    EXPECT_EQ(got.ok, r.ok) << path << ": " << got.error;
    if (r.ok) {
      EXPECT_EQ(got.text, text) << path;
      EXPECT_EQ(got.mode, r.mode) << path;
    }
  }
  // /proc/self/status reports size 0 and holds more than 16 bytes.
  const Read proc = ReadFile("/proc/self/status", 16);
  EXPECT_FALSE(proc.ok);
  EXPECT_NE(proc.error.find("larger than 16 bytes"), std::string::npos)
      << proc.error;
  // The mode may be left out.
  std::string text, error;
  WriteFile(dir + "/plain", "x", 0600);
  EXPECT_TRUE(kvxhost::ReadConfigFile(dir + "/plain", 8, &text, nullptr,
                                      &error))
      << error;
  EXPECT_EQ(text, "x");
}

TEST(ConfigFileTest, OwnerOnlyProblemNamesEveryModeOthersMayUse) {
  struct Row {
    mode_t mode;
    const char* shown;  // empty: no problem
  };
  const Row rows[] = {
      {0600, ""},        {0400, ""},        {0700, ""},
      {0200, ""},        {0640, "0640"},    {0604, "0604"},
      {0620, "0620"},    {0602, "0602"},    {0610, "0610"},
      {0644, "0644"},    {0777, "0777"},    {04600, ""},
      {04640, "4640"},
  };
  for (const Row& r : rows) {
    const std::string line =
        kvxhost::OwnerOnlyProblem("/k/s.key_secret", r.mode, "a secret key");
    if (r.shown[0] == '\0') {
      EXPECT_EQ(line, "") << std::oct << r.mode;
      continue;
    }
    EXPECT_EQ(line, std::string("/k/s.key_secret holds a secret key but has "
                                "mode ") +
                        r.shown +
                        ": make it readable by its owner only (chmod 600)");
  }
}

}  // namespace
