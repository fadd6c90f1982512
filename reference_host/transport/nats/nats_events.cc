#include "transport/nats/nats_events.h"

#include <utility>

namespace kvxhost {

NatsEvents::NatsEvents(const Counts& counts,
                       std::function<void(const std::string&)> say,
                       std::string who,
                       std::function<void(natsConnection*)> reconnected,
                       std::function<void()> lost)
    : counts_(counts),
      say_(std::move(say)),
      who_(std::move(who)),
      reconnected_(std::move(reconnected)),
      lost_(std::move(lost)) {}

NatsCallbacks NatsEvents::callbacks() {
  NatsCallbacks callbacks;
  callbacks.disconnected = &NatsEvents::OnDisconnected;
  callbacks.reconnected = &NatsEvents::OnReconnected;
  callbacks.closed = &NatsEvents::OnClosed;
  callbacks.error = &NatsEvents::OnError;
  callbacks.closure = this;
  return callbacks;
}

natsStatus NatsEvents::Watch(natsSubscription* subscription) {
  return natsSubscription_SetOnCompleteCB(
      subscription, &NatsEvents::OnSubscriptionComplete, this);
}

void NatsEvents::NoConnection() {
  MutexLock guard(&mutex_);
  closed_ = true;
}

void NatsEvents::WaitDone(int subscriptions,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  while (!(closed_ && subscriptions_done_ >= subscriptions) &&
         lock.WaitUntil(done_cv_, deadline)) {
  }
}

void NatsEvents::OnDisconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsEvents*>(closure);
  if (self->stopping_.load()) return;
  ++*self->counts_.disconnects;
  self->Say("lost the server; reconnecting");
  if (self->lost_) self->lost_();
}

void NatsEvents::OnReconnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<NatsEvents*>(closure);
  ++*self->counts_.reconnects;
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  self->Say(std::string("reconnected to ") + url);
  if (self->reconnected_) self->reconnected_(nc);
}

void NatsEvents::OnClosed(natsConnection*, void* closure) {
  auto* self = static_cast<NatsEvents*>(closure);
  // Notified under the lock: once the waiter sees the flag, this thread
  // touches the object no more, and it may go.
  MutexLock guard(&self->mutex_);
  self->closed_ = true;
  self->done_cv_.notify_all();
}

void NatsEvents::OnSubscriptionComplete(void* closure) {
  auto* self = static_cast<NatsEvents*>(closure);
  // As in OnClosed.
  MutexLock guard(&self->mutex_);
  ++self->subscriptions_done_;
  self->done_cv_.notify_all();
}

void NatsEvents::OnError(natsConnection*, natsSubscription*, natsStatus err,
                         void* closure) {
  auto* self = static_cast<NatsEvents*>(closure);
  if (err == NATS_SLOW_CONSUMER) {
    if (self->counts_.slow_consumer_events != nullptr) {
      ++*self->counts_.slow_consumer_events;
    }
    return;
  }
  if (err != NATS_NOT_PERMITTED) {
    ++*self->counts_.other_errors;
    return;
  }
  // The server's text is not read here: libnats hands it out as a buffer
  // of the connection that its reader thread rewrites at the next error,
  // so the owner reads it only where no error can be coming.
  if (++*self->counts_.permission_errors == 1) {
    self->Say("the server refused a publish or a subscription of this " +
              self->who_ + " (permissions violation)");
  }
}

}  // namespace kvxhost
