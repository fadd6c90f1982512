#include "transport/line_logger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvxhost {

LineLogger::LineLogger(int fd, const LineLoggerOptions& options)
    : fd_(fd),
      options_(options),
      tokens_(options.peer_burst),
      refilled_(Clock::now()) {
  // Started last, since Run uses the mutex and the queue at once.
  thread_ = std::thread([this] { Run(); });
}

LineLogger::~LineLogger() { Stop(); }

bool LineLogger::Log(std::string line, Kind kind) {
  line += '\n';
  {
    MutexLock guard(&mutex_);
    if (kind == kPeer) {
      const Clock::time_point now = Clock::now();
      const double seconds =
          std::chrono::duration<double>(now - refilled_).count();
      refilled_ = now;
      tokens_ = std::min(options_.peer_burst,
                         tokens_ + seconds * options_.peer_lines_per_second);
      if (tokens_ < 1) {
        ++counts_.dropped_rate;
        return false;
      }
      tokens_ -= 1;
    }
    if (stopping_ || queue_.size() >= options_.max_lines ||
        queued_bytes_ + line.size() > options_.max_bytes) {
      ++counts_.dropped_full;
      return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void LineLogger::Stop() {
  {
    MutexLock guard(&mutex_);
    if (stopping_) return;
    stopping_ = true;
    stop_deadline_ =
        Clock::now() + std::chrono::milliseconds(options_.stop_grace_ms);
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LineLogger::Run() {
  MutexLock lock(&mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) lock.Wait(cv_);
    if (queue_.empty()) return;  // stopping, and everything written
    std::deque<std::string> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.Unlock();
    int64_t written = 0, failed = 0, left = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (WriteLine(batch[i])) {
        ++written;
        continue;
      }
      ++failed;
      MutexLock guard(&mutex_);
      if (stopping_ && Clock::now() >= stop_deadline_) {
        left = static_cast<int64_t>(batch.size() - i - 1);
        break;
      }
    }
    lock.Lock();
    counts_.written += written;
    counts_.write_errors += failed;
    counts_.dropped_full += left;
    if (stopping_ && Clock::now() >= stop_deadline_) {
      counts_.dropped_full += static_cast<int64_t>(queue_.size());
      queue_.clear();
      return;
    }
  }
}

bool LineLogger::WriteLine(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      MutexLock guard(&mutex_);
      if (stopping_ && Clock::now() >= stop_deadline_) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    const size_t chunk = std::min<size_t>(line.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, line.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // EPIPE (SIGPIPE ignored), EBADF, ...
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF marks a closed number; others are left as they are.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is taken: this one, since those below it are
    // open by now.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return false;
    if (opened != fd) {
      ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace kvxhost
