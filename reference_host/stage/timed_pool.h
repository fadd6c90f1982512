// A pool of threads that run jobs when they are due.
//
// Jobs run in order of due time (equal times first come, first served), each
// on one of the pool's threads, once it is due and a thread is free. A job
// that comes due while every thread is busy waits for the first one free.
//
// Ownership: the pool holds a pushed job until it runs it or Stop returns
// it; what a job points to stays the caller's business.
//
// Threads: Push, Drain and Stop may be called from any thread but the
// pool's own. The runner is called on the pool's threads with no lock of
// the pool held, so it may Push. Used by the service stage and the soak's
// delivering threads.
#ifndef KVX_REFHOST_STAGE_TIMED_POOL_H_
#define KVX_REFHOST_STAGE_TIMED_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "objects/thread_annotations.h"

namespace kvxhost {

template <typename Job>
class TimedPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Runner = std::function<void(Job& job)>;

  enum class PushResult { kQueued, kFull, kStopped };

  // Starts `threads` threads (at least 1) that hand each job to `run`. At
  // most `max_queued` jobs wait at once (0: no bound).
  TimedPool(int threads, Runner run, size_t max_queued = 0)
      : run_(std::move(run)), max_queued_(max_queued) {
    const int n = threads < 1 ? 1 : threads;
    threads_.reserve(n);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  // Stop(); jobs still queued are destroyed without running.
  ~TimedPool() { Stop(); }
  TimedPool(const TimedPool&) = delete;
  TimedPool& operator=(const TimedPool&) = delete;

  // Queues `job` to run at `due`. kStopped once Stop has begun, kFull when
  // max_queued jobs are waiting: then the job is not taken and stays the
  // caller's.
  PushResult Push(Clock::time_point due, Job job) {
    bool earliest;
    {
      MutexLock guard(&mutex_);
      if (stopping_) return PushResult::kStopped;
      if (max_queued_ > 0 && queue_.size() >= max_queued_) {
        return PushResult::kFull;
      }
      const uint64_t order = pushed_++;
      queue_.push(Entry{due, order, std::move(job)});
      earliest = queue_.top().order == order;
    }
    // Only a new earliest job changes what a waiting thread waits for.
    if (earliest) work_.notify_one();
    return PushResult::kQueued;
  }

  // Blocks until nothing is queued and nothing runs (jobs pushed meanwhile,
  // and those due later, are waited for too), or until Stop begins.
  void Drain() {
    MutexLock lock(&mutex_);
    while (!stopping_ && !(queue_.empty() && running_ == 0)) lock.Wait(idle_);
  }

  // Stops taking jobs, lets the running ones finish, joins the threads, and
  // returns the jobs that never ran, earliest first. Idempotent: a second
  // call returns nothing.
  std::vector<Job> Stop() {
    {
      MutexLock guard(&mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    idle_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::vector<Job> left;
    MutexLock guard(&mutex_);
    while (!queue_.empty()) {
      left.push_back(std::move(const_cast<Entry&>(queue_.top()).job));
      queue_.pop();
    }
    return left;
  }

 private:
  struct Entry {
    Clock::time_point due;
    uint64_t order;  // keeps equal due times first come, first served
    Job job;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  void Loop() {
    MutexLock lock(&mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        lock.Wait(work_);
        continue;
      }
      const Clock::time_point due = queue_.top().due;
      if (Clock::now() < due) {
        lock.WaitUntil(work_, due);
        continue;
      }
      Job job = std::move(const_cast<Entry&>(queue_.top()).job);
      queue_.pop();
      ++running_;
      // The next job may be due already: another thread takes it.
      if (!queue_.empty()) work_.notify_one();
      lock.Unlock();
      run_(job);
      lock.Lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  // Constant after construction.
  const Runner run_;
  const size_t max_queued_;

  Mutex mutex_;
  std::condition_variable work_;  // a new earliest job, or stopping
  std::condition_variable idle_;  // nothing queued and nothing running
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_
      KVXH_GUARDED_BY(mutex_);
  uint64_t pushed_ KVXH_GUARDED_BY(mutex_) = 0;
  int running_ KVXH_GUARDED_BY(mutex_) = 0;
  bool stopping_ KVXH_GUARDED_BY(mutex_) = false;
  // Started by the constructor, joined by Stop (on the stopping thread).
  std::vector<std::thread> threads_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_STAGE_TIMED_POOL_H_
