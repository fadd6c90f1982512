// What libnats tells the owner of one connection (the host's pipe, the
// service) on its own threads: the connection lost and made again, closed,
// an asynchronous error, a subscription's last delivery done. It counts
// them into the owner's counters, says each in a line, and lets the
// owner's Stop wait until no callback of the connection or of its
// subscriptions will run any more, so that the owner may go.
//
// The counters are fields of the owner's own counters struct (the pointers
// it hands in at construction), so that its snapshot stays one copy; the
// owner holds this object, so they outlive it.
//
// Threads: the callbacks run on libnats' threads; Stopping, NoConnection
// and WaitDone on the owner's. closed_ and subscriptions_done_ are guarded
// by mutex_; the waiter is notified under it, so once WaitDone has seen
// them the callback touches the object no more.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_EVENTS_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_EVENTS_H_

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>

#include "objects/counter.h"
#include "objects/thread_annotations.h"
#include "transport/nats/nats_options.h"

namespace kvxhost {

class NatsEvents {
 public:
  // Where the counts go; slow_consumer_events may be null (a service
  // counts its drops by natsSubscription_GetDropped only).
  struct Counts {
    Counter* disconnects;
    Counter* reconnects;
    Counter* permission_errors;
    Counter* other_errors;
    Counter* slow_consumer_events;
  };
  // `say` gets each line (may be empty: quiet); `who` names the client in
  // the permission line ("client", "service"); `reconnected`, when set,
  // runs on libnats' thread after each reconnection has been counted;
  // `lost`, when set, after each loss has been counted (not once the
  // owner stops). Both run on libnats' callback thread, which every
  // connection of the process shares: they must not block.
  NatsEvents(const Counts& counts, std::function<void(const std::string&)> say,
             std::string who,
             std::function<void(natsConnection*)> reconnected = nullptr,
             std::function<void()> lost = nullptr);
  NatsEvents(const NatsEvents&) = delete;
  NatsEvents& operator=(const NatsEvents&) = delete;

  // For ConnectNats.
  NatsCallbacks callbacks();
  // Has the subscription's completion reported here (WaitDone counts it).
  natsStatus Watch(natsSubscription* subscription);
  // The connection was never made: no callback will come.
  void NoConnection();
  // The owner stops: a disconnection from here on is its own, not counted.
  void Stopping() { stopping_.store(true); }
  // After the connection's close: waits, at most `timeout`, until it is
  // closed and `subscriptions` watched subscriptions have completed.
  void WaitDone(int subscriptions, std::chrono::milliseconds timeout);

 private:
  static void OnDisconnected(natsConnection*, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection*, void* closure);
  static void OnError(natsConnection*, natsSubscription*, natsStatus err,
                      void* closure);
  static void OnSubscriptionComplete(void* closure);
  void Say(const std::string& line) const {
    if (say_) say_(line);
  }

  // Constant after construction.
  const Counts counts_;
  const std::function<void(const std::string&)> say_;
  const std::string who_;
  const std::function<void(natsConnection*)> reconnected_;
  const std::function<void()> lost_;

  std::atomic<bool> stopping_{false};
  Mutex mutex_;
  std::condition_variable done_cv_;
  bool closed_ KVXH_GUARDED_BY(mutex_) = false;
  int subscriptions_done_ KVXH_GUARDED_BY(mutex_) = 0;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_EVENTS_H_
