/*
 * Turns a path into the file's contents through a single descriptor: open, check type and size,
 * read with a bound, then hand over the results. The text and mode outputs are written only on
 * success and the error only on refusal, so a caller's old text survives a failure.
 * OwnerOnlyProblem works afterwards on the mode alone and touches no file.
 */
#include "transport/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvxhost {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A failed open leaves a negative number here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, perhaps after another open had reused it.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

bool ReadConfigFile(const std::string& path, size_t max_bytes,
                    std::string* text, mode_t* mode, std::string* error) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; the
  // fstat below then refuses it. O_NOCTTY: a terminal named here never
  // becomes the controlling one.
  Descriptor fd(::open(path.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is " + KindOf(st.st_mode) + ", not a regular file";
    return false;
  }
  const std::string too_large = path + " is larger than " +
                                std::to_string(max_bytes) +
                                " bytes, too large for what it should hold";
  // Refuses before the buffer of max_bytes + 1 is allocated; the count after the loop still
  // decides.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    *error = too_large;
    return false;
  }
  // The size may change under us: read at most one byte past the limit.
  std::string all(max_bytes + 1, '\0');
  size_t got = 0;
  while (got < all.size()) {
    // With max_bytes 100 the buffer takes 101 bytes: a file of 100 ends at a read of 0 with got at
    // 100, while one that has grown fills it to 101 and is refused below.
    const ssize_t n = ::read(fd.get(), &all[got], all.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) {
    *error = too_large;
    return false;
  }
  // Cuts off the zero bytes the read did not fill.
  all.resize(got);
  *text = std::move(all);
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

std::string OwnerOnlyProblem(const std::string& path, mode_t mode,
                             const std::string& what) {
  // Group and other bits only: 0600 leaves 0 and passes, 0640 leaves 040 and gets the line.
  if ((mode & 077) == 0) return std::string();
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return path + " holds " + what + " but has mode " + octal +
         ": make it readable by its owner only (chmod 600)";
}

}  // namespace kvxhost
