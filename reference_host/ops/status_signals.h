// SIGUSR1 and SIGHUP for a program whose main thread is busy: a thread of
// its own takes them with sigtimedwait. SIGUSR1 prints one status line;
// SIGHUP is ignored (the programs write to their standard output and
// error, so there is no log file to reopen).
#ifndef KVX_REFHOST_OPS_STATUS_SIGNALS_H_
#define KVX_REFHOST_OPS_STATUS_SIGNALS_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kvxops {

class StatusSignals {
 public:
  // Blocks SIGUSR1 and SIGHUP in the calling thread; call before any other
  // thread starts, so that every thread inherits the mask and only the
  // status thread takes them.
  static void Block();

  // `line` makes the status line, `print` writes it; both are called on
  // the status thread.
  StatusSignals(std::function<std::string()> line,
                std::function<void(const std::string&)> print);
  ~StatusSignals();  // ends the thread within 200 ms
  StatusSignals(const StatusSignals&) = delete;
  StatusSignals& operator=(const StatusSignals&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvxops

#endif  // KVX_REFHOST_OPS_STATUS_SIGNALS_H_
