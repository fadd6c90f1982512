/*
 * Spreads the host's messages over one or more NATS connections that act as a single pipe. The
 * constructor builds the connections around one inbox, one answer clock and one decoder, then ties
 * them into a group. Open, CheckRefusals and Stop walk that group, and HandleMessage picks a
 * member by the kind of message and the calling thread. The first connection is special
 * throughout, so the order of pipes_ matters.
 */
#include "transport/nats/nats_pipes.h"

#include <atomic>

#include "transport/request_kind.h"

namespace kvxhost {

namespace {

// The caller thread's connection: threads are numbered at their first
// call through any NatsPipes, and keep the number.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  // The counter belongs to the process, not to one NatsPipes, so the threads using a given object
  // may have numbers with gaps between them.
  thread_local const size_t slot = next.fetch_add(1);
  return slot;
}

}  // namespace

NatsPipes::NatsPipes(HostMsgFactory* factory, const NatsOptions& options,
                     FILE* report) {
  // A copy, because the inbox and the client name are changed below; the other options stay the
  // same for each connection.
  NatsOptions each = options;
  // One inbox for all, as the server's permissions name one.
  if (each.inbox.empty()) each.inbox = RandomInboxToken();
  // Zero or less gives one connection, so pipes_[0] exists for the code that uses it unchecked.
  const int n = options.connections < 1 ? 1 : options.connections;
  for (int i = 0; i < n; ++i) {
    if (n > 1 && !options.client_name.empty()) {
      // With three connections and the name "host", they are called "host #0", "host #1" and "host
      // #2".
      each.client_name = options.client_name + " #" + std::to_string(i);
    }
    // Only the first reports its connection lines: the others say the same.
    pipes_.push_back(std::make_unique<NatsPipe>(
        factory, each, i == 0 ? report : nullptr, &clock_, &decoder_));
    all_.push_back(pipes_.back().get());
  }
  // A second loop, so that all_ is complete before any pipe gets its address; a lone pipe gets
  // null.
  for (size_t i = 0; i < pipes_.size(); ++i) {
    pipes_[i]->JoinGroup(pipes_.size() > 1 ? &all_ : nullptr,
                         /*receives=*/i == 0, this);
  }
}

NatsPipes::~NatsPipes() { Stop(); }

bool NatsPipes::Open(std::string* error) {
  // The receiving first one last: the others' tokens are made by then.
  for (size_t i = pipes_.size(); i-- > 0;) {
    // A failure leaves the pipes opened before it as they are; Stop goes over the whole group.
    if (!pipes_[i]->Open(error)) return false;
  }
  return true;
}

bool NatsPipes::CheckRefusals(std::string* error) {
  for (auto& pipe : pipes_) {
    if (!pipe->CheckRefusals(error)) return false;
  }
  return true;
}

void NatsPipes::Stop() {
  // The receiving first one first: nothing is handed to the others after.
  for (auto& pipe : pipes_) pipe->Stop();
}

int32_t NatsPipes::HandleMessage(ESBMessage* message,
                                 IMessageService* sender) {
  // Must come before the classification, which dereferences the message.
  if (message == nullptr) return 0;
  const bool registration =
      ClassifyRequest(*static_cast<HostMessage*>(message)).registration;
  // With three connections, threads 0, 1, 2 and 3 use pipes 0, 1, 2 and 0.
  NatsPipe* pipe = registration ? pipes_[0].get()
                                : pipes_[ThreadSlot() % pipes_.size()].get();
  return pipe->HandleMessage(message, sender);
}

NatsPipeCounters NatsPipes::counters() const {
  NatsPipeCounters sum = pipes_[0]->counters();
  for (size_t i = 1; i < pipes_.size(); ++i) {
    AddCounters(pipes_[i]->counters(), &sum);
  }
  return sum;
}

// Fields are loaded one by one, so totals taken under traffic are no snapshot of one moment. A new
// counter needs its line here, or the sum shows the first connection's count alone.
void AddCounters(const NatsPipeCounters& from, NatsPipeCounters* into) {
  into->registrations += from.registrations.load();
  into->sync_requests += from.sync_requests.load();
  into->async_requests += from.async_requests.load();
  into->oneway_requests += from.oneway_requests.load();
  into->other_requests += from.other_requests.load();
  into->encode_failures += from.encode_failures.load();
  into->refused += from.refused.load();
  into->too_large += from.too_large.load();
  into->publish_failures += from.publish_failures.load();
  into->published += from.published.load();
  into->bytes_published += from.bytes_published.load();
  into->not_delivered += from.not_delivered.load();
  into->fail_fast_answers += from.fail_fast_answers.load();
  into->oneway_undelivered += from.oneway_undelivered.load();
  into->queue_full += from.queue_full.load();
  into->stale_in_queue += from.stale_in_queue.load();
  into->not_connected += from.not_connected.load();
  into->slow_writes += from.slow_writes.load();
  into->received += from.received.load();
  into->no_responders += from.no_responders.load();
  into->registration_no_responders += from.registration_no_responders.load();
  into->forged += from.forged.load();
  into->unmatched += from.unmatched.load();
  into->delivered += from.delivered.load();
  into->disconnects += from.disconnects.load();
  into->reconnects += from.reconnects.load();
  into->registrations_resent += from.registrations_resent.load();
  into->slow_consumer_events += from.slow_consumer_events.load();
  into->slow_consumer_dropped += from.slow_consumer_dropped.load();
  into->permission_errors += from.permission_errors.load();
  into->other_errors += from.other_errors.load();
}

}  // namespace kvxhost
