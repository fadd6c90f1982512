// A mutex for short critical sections that busy threads take for every
// message (a socket loop's queue, taken by every posting thread and the
// loop; the service's budget, taken by its socket thread for every request
// and by the stage's workers for theirs). It is
// glibc's adaptive mutex: a taker that finds it held spins a while (glibc's
// mutex spin count) before it parks, so a hold of a few hundred nanoseconds
// costs the waiter no sleep and the holder no wake-up call. A std::mutex parks
// at once: on this traffic most contended takes became a futex wait and a
// futex wake (measured: about 0.8 futex calls per call on the service
// side, against 0.04 with this one).
//
// Lockable (std::lock_guard, std::unique_lock,
// std::condition_variable_any); not for std::condition_variable, which
// needs std::mutex.
#ifndef KVX_REFHOST_TRANSPORT_ZMQ_ADAPTIVE_MUTEX_H_
#define KVX_REFHOST_TRANSPORT_ZMQ_ADAPTIVE_MUTEX_H_

#include <pthread.h>

namespace kvxhost {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_ZMQ_ADAPTIVE_MUTEX_H_
