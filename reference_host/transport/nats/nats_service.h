// The service side of the NATS transport: a connection that subscribes to
// <prefix>.req.<service> in queue group <service> (so each request reaches
// one instance of the service; options.nats.subscriptions of them, each
// with its own delivery thread) and to <prefix>.reg.<service> (every
// instance hears each registration), and a service stage that answers the
// requests as the in-process stage does.
//
// Each request frame is decoded (a frame that fails the checks is counted
// and dropped) and handed to the stage with, as its sender, a Reply that
// holds the request's reply subject and the connection its answer leaves
// by: the stage's answer is encoded, released and published there. A call
// with no reply subject gets no answer (counted); one-way requests are
// consumed.
//
// Answers (SeparateAnswers, nats_options.h): on the connection that took
// the request, or each request subscription's on a connection of its own,
// made after the first and to its server, which only publishes. The
// instance then has 1 + subscriptions connections; the books count them
// all (connects, disconnects, reconnects).
//
// Drain (SIGTERM): the request subscription is drained (libnats delivers
// what it already holds, then unsubscribes, so the server sends new
// requests to the other instances), the stage answers every request it
// holds, the late ones included, and the connection is flushed. No request
// that reached this instance is lost.
//
// Ownership: a Reply lives from its request's hand-in to its answer; the
// ones the stage drops or refuses are freed at once, and any still held
// when Stop discards the stage's queue are freed by Stop.
//
// Memory: libnats holds at most pending_msgs_limit messages and
// pending_bytes_limit bytes for the request subscription (it drops and
// counts past them), and the stage at most queue_max requests.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_SERVICE_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_SERVICE_H_

#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "objects/counter.h"
#include "objects/message.h"
#include "objects/thread_annotations.h"
#include "stage/service_stage.h"
#include "transport/line_logger.h"
#include "transport/nats/nats_events.h"
#include "transport/nats/nats_options.h"
#include "transport/transport.h"
#include "transport/wire_codec.h"

namespace kvxhost {

// stage, report_every, log (connection lines) and verbose (a line for each
// registration, rate-limited by the log): ServiceOptions (transport.h).
struct NatsServiceOptions : ServiceOptions {
  NatsOptions nats;
  // Drain's wait for the subscription and the stage, milliseconds.
  int drain_timeout_ms = 30000;
};

struct NatsServiceCounters {
  Counter frames;         // messages on the two subscriptions
  Counter requests;       // decoded and handed to the stage
  Counter registrations;  // registrations heard
  Counter no_message;     // the factory gave no message
  Counter no_reply;       // a call that expects an answer came with none
  // Answers the server took: published, less those it refused (its
  // permission errors after the subscriptions were made, when the service
  // publishes nothing else: each refused one answer; counters() fills it).
  Counter answers;
  Counter answers_refused;
  Counter encode_failures;
  Counter publish_failures;
  Counter disconnects;
  Counter reconnects;
  Counter slow_consumer_dropped;  // requests libnats dropped
  Counter permission_errors;
  Counter other_errors;
  Counter published;      // answers handed to libnats
};

// The ServiceTransport of kind "nats" (transport.h states the contract).
class NatsService final : public ServiceTransport {
 public:
  NatsService(HostMsgFactory* factory, const NatsServiceOptions& options);
  ~NatsService() override;  // Stop()
  NatsService(const NatsService&) = delete;
  NatsService& operator=(const NatsService&) = delete;

  // Connects and subscribes. On failure answers false with one line in
  // *error (a refused credential or permission says so).
  bool Open(std::string* error) override;
  bool drains() const override { return true; }
  // Stops taking requests, answers those held, flushes. Answers false when
  // it could not finish within drain_timeout_ms.
  bool Drain() override;
  // Stops the stage (queued requests released unanswered), closes the
  // connection. Idempotent.
  void Stop() override;

  ServiceBooks books() const override;
  std::string ReadyLine() const override;
  std::string OpeningLine() const override;
  // On the bus without authentication (allowed by --insecure).
  std::string Warning() const override;

  // The first permission refusal the server sent; empty when none.
  std::string refusal() const;
  NatsServiceCounters counters() const;
  // The instance's connections: 1, or 1 + subscriptions with separate
  // answers.
  int connections() const { return static_cast<int>(connections_.size()); }
  ServiceStageCounters stage() const { return stage_.counters(); }
  WireCounters wire() const { return decoder_.counters(); }

 private:
  class Reply;
  // One connection of the instance and what reports its events.
  struct Connection {
    natsConnection* nc = nullptr;
    std::unique_ptr<NatsEvents> events;
    int subscriptions = 0;  // watched by events (WaitDone counts them)
  };
  // A subscription's closure: where its requests' answers are published
  // (null for the registrations, which get none).
  struct Lane {
    NatsService* service = nullptr;
    natsConnection* answers = nullptr;
  };
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg,
                        void* closure);
  void Receive(const Lane& lane, natsMsg* msg);
  // Connects connections_[i] (made by Open): the first to the servers of
  // the options, the others to the first one's server first.
  bool Connect(size_t i, std::string* error);
  // Called by a Reply on a stage thread. Ownership: takes `answer` over;
  // frees `reply`.
  void SendAnswer(Reply* reply, HostMessage* answer);
  void Log(const std::string& line,
           LineLogger::Kind kind = LineLogger::kAlways);

  // Constant after construction (the handles after Open).
  HostMsgFactory* const factory_;
  const NatsServiceOptions options_;
  // [0] takes the subscriptions; with separate answers [1 + k] publishes
  // the answers of request subscription k. Made by Open before any
  // subscription; the handles nulled by Stop once nothing runs on them.
  std::vector<Connection> connections_;
  natsConnection* connection_ = nullptr;     // connections_[0].nc
  std::vector<Lane> lanes_;  // the request subscriptions', then the
                             // registrations'; sized before subscribing
  std::vector<natsSubscription*> requests_;  // nats.subscriptions of them
  natsSubscription* registrations_ = nullptr;
  int64_t refusals_at_open_ = 0;  // permission errors before serving
  std::atomic<bool> drained_{false};  // what Drain answered

  mutable Mutex mutex_;
  bool stopped_ KVXH_GUARDED_BY(mutex_) = false;
  std::string refusal_ KVXH_GUARDED_BY(mutex_);
  // Waiting for their answer.
  std::unordered_set<Reply*> replies_ KVXH_GUARDED_BY(mutex_);

  WireDecoder decoder_;
  NatsServiceCounters counts_;  // every connection's events count here
  ServiceStage stage_;  // made last, stopped first
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_SERVICE_H_
