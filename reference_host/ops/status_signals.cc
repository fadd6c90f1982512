/*
 * Takes SIGUSR1 and SIGHUP synchronously on one thread: Block masks the same set that the thread's
 * loop waits on, and the destructor ends that loop through stop_.
 */
#include "ops/status_signals.h"

#include <csignal>
#include <ctime>

namespace kvxops {

namespace {

sigset_t StatusSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void StatusSignals::Block() {
  const sigset_t set = StatusSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StatusSignals::StatusSignals(std::function<std::string()> line,
                             std::function<void(const std::string&)> print)
    : thread_([this, line = std::move(line), print = std::move(print)] {
        const sigset_t set = StatusSet();
        const timespec every{0, 200 * 1000 * 1000};
        while (!stop_.load()) {
          // A timeout gives -1 and SIGHUP its own number, so both just loop back to test stop_.
          if (sigtimedwait(&set, nullptr, &every) == SIGUSR1) print(line());
        }
      }) {}

StatusSignals::~StatusSignals() {
  stop_.store(true);
  thread_.join();
}

}  // namespace kvxops
