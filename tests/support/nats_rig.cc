/*
 * Builds a complete request and answer loop over NATS in one process: service instances that
 * answer, a host pipe that sends, and the component joined to that pipe. A request travels from
 * the component through the pipe to the server, which gives it to one instance of the queue group,
 * and the answer returns on the request's reply subject. The instances are opened before the pipe,
 * and the component joins last. A set-up step that fails leaves its reason in error_ and ends the
 * construction there.
 */
#include "support/nats_rig.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commagent/message_fields.h"
#include "objects/message.h"
#include "support/component_rig.h"
#include "transport/nats/nats_options.h"
#include "transport/nats/nats_pipe.h"
#include "transport/nats/nats_service.h"
#include "transport/wire_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts up for the life of the process and is never reset, so rigs made one after another get
// bench0, bench1 and so on.
std::atomic<int> rig_serial{0};

// A service instance of its own: one connection, one queue subscription
// to the request subject; on the subscription's delivery thread each
// request costs work_us of spinning, then is decoded, marked an answer and
// published to its reply subject.
class WorkingReplier {
 public:
  WorkingReplier(const kvxhost::NatsOptions& nats, int work_us,
                 kvxhost::HostMsgFactory* factory, std::string* error)
      : work_us_(work_us), factory_(factory) {
    connection_ = kvxhost::ConnectNats(nats, kvxhost::NatsCallbacks{}, error);
    if (connection_ == nullptr) return;
    const std::string subject = kvxhost::RequestSubject(nats);
    // The service name doubles as the queue group, so the server hands each request to one member
    // only. The flush waits for the server's reply, which means the subscription is in place
    // before the constructor returns and a pipe opened later finds it.
    if (natsConnection_QueueSubscribe(&sub_, connection_, subject.c_str(),
                                      nats.service.c_str(),
                                      &WorkingReplier::OnMessage,
                                      this) != NATS_OK ||
        natsConnection_Flush(connection_) != NATS_OK) {
      *error = "working replier: no subscription to " + subject;
      return;
    }
    // Negative limits lift the caps on pending messages and bytes. With the default caps, a
    // replier that falls behind would have requests dropped by the library, and their calls would
    // get no answer.
    natsSubscription_SetPendingLimits(sub_, -1, -1);
  }
  ~WorkingReplier() {
    if (sub_ != nullptr) {
      natsSubscription_Unsubscribe(sub_);
      natsSubscription_Destroy(sub_);
    }
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
  }

 private:
  static void OnMessage(natsConnection* nc, natsSubscription*, natsMsg* msg,
                        void* closure) {
    // Answer returns early on some paths, so the message is destroyed here, once, whichever path
    // it took.
    static_cast<WorkingReplier*>(closure)->Answer(nc, msg);
    natsMsg_Destroy(msg);
  }
  void Answer(natsConnection* nc, natsMsg* msg) {
    // Spinning keeps a core busy where a sleep would not. With work_us = 50, one delivery thread
    // handles at most 20000 requests a second.
    const Clock::time_point until =
        Clock::now() + std::chrono::microseconds(work_us_);
    while (Clock::now() < until) {
    }
    const char* reply = natsMsg_GetReply(msg);
    kvxhost::HostMessage* m = nullptr;
    // A message with no reply subject, or one that does not decode, is dropped without an answer.
    if (reply == nullptr ||
        decoder_.Decode(natsMsg_GetData(msg),
                        static_cast<size_t>(natsMsg_GetDataLength(msg)),
                        factory_, &m) != kvxhost::WireStatus::kOk) {
      return;
    }
    // Only the packet type changes. The packet id and call mode go back as they came, and they are
    // what the answer is paired on.
    m->SetIntAt(commagent::TAG_PACKET_TYPE, commagent::IDX_PACKET_TYPE, 1);
    std::string frame;
    if (kvxhost::EncodeMessage(*m, &frame) == kvxhost::WireStatus::kOk) {
      // The library copies the bytes before it returns, so the local frame may go out of scope.
      natsConnection_Publish(nc, reply, frame.data(),
                             static_cast<int>(frame.size()));
    }
    m->Release();
  }
  const int work_us_;
  kvxhost::HostMsgFactory* const factory_;
  kvxhost::WireDecoder decoder_;  // used on the delivery thread only
  natsConnection* connection_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

class Rig final : public kvxtest::ComponentRig {
 public:
  explicit Rig(const kvxtest::NatsRigConfig& config) {
    kvxhost::NatsOptions nats;
    nats.servers = config.url;
    // A service name of its own per rig: an earlier rig's instances
    // still draining never take this one's requests.
    nats.service = "bench" + std::to_string(rig_serial++);
    nats.send_asap = config.send_asap ? 1 : 0;
    nats.connections = config.connections;
    // At most one of the two loops runs, chosen by work_us. Working repliers take no notice of the
    // configuration's stage_workers, delay_us, subscriptions or separate_answers.
    for (int i = 0; i < config.services && config.work_us > 0; ++i) {
      repliers_.push_back(std::make_unique<WorkingReplier>(
          nats, config.work_us, &service_factory_, &error_));
      // A constructor has no result to return, so a failure shows only as text in error_, which is
      // empty until then.
      if (!error_.empty()) return;
    }
    for (int i = 0; i < config.services && config.work_us == 0; ++i) {
      kvxhost::NatsServiceOptions service;
      service.nats = nats;
      service.nats.subscriptions = config.subscriptions;
      service.nats.separate_answers = config.separate_answers;
      service.stage.workers = config.stage_workers;
      service.stage.delay_us = config.delay_us;
      service.stage.jitter_us = 0;
      service.stage.report = nullptr;
      services_.push_back(std::make_unique<kvxhost::NatsService>(
          &service_factory_, service));
      if (!services_.back()->Open(&error_)) return;
    }
    pipe_ = std::make_unique<kvxhost::NatsPipe>(&factory_, nats, nullptr);
    if (!pipe_->Open(&error_)) return;
    Join(pipe_.get());
  }

  ~Rig() override {
    Leave();
    if (pipe_) pipe_->Stop();
    End();
    for (auto& service : services_) service->Stop();
    // Services and repliers hold a pointer to service_factory_. It belongs to the base class, so
    // it is destroyed after them.
    repliers_.clear();
  }

  // libnats takes every publish into its own buffer: nothing waits in a
  // backlog of the transport's.
  int64_t NotDelivered() const override {
    // pipe_ is null when set-up ended before the pipe was made.
    return pipe_ ? pipe_->counters().not_delivered.load() : 0;
  }
  int64_t Waited() const override { return 0; }

 private:
  std::vector<std::unique_ptr<kvxhost::NatsService>> services_;
  std::vector<std::unique_ptr<WorkingReplier>> repliers_;
  std::unique_ptr<kvxhost::NatsPipe> pipe_;
};

}  // namespace

namespace kvxtest {

std::unique_ptr<AgentRig> MakeNatsAgentRig(const NatsRigConfig& config) {
  return std::make_unique<Rig>(config);
}

}  // namespace kvxtest
