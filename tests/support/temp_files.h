// Files for tests that read them: a fresh directory under the test's
// temporary directory, and a file of given text and mode in it. Each test
// makes its own directory, so tests never see each other's files.
#ifndef KVX_TESTS_SUPPORT_TEMP_FILES_H_
#define KVX_TESTS_SUPPORT_TEMP_FILES_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvxtest {

// A fresh directory (mkdtemp) under $TMPDIR or /tmp; empty on failure.
inline std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/kvx-sec-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? made : "";
}

inline void WriteFile(const std::string& path, const std::string& text,
                      mode_t mode = 0644) {
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), mode);
}

// A scratch directory (TempDir) for one test's files, removed with all it
// holds when the object ends.
class ScratchDir {
 public:
  ScratchDir() : path_(TempDir()) {}
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `name` in the directory (WriteFile) and answers its path.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) const {
    const std::string file = path_ + "/" + name;
    WriteFile(file, text, mode);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_TEMP_FILES_H_
