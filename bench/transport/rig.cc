// The agent joined to the host's transport, with the services in this
// process: the service's budgets on (its defaults) and CURVE when asked
// for.
#include "bench/transport/rig.h"

#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commagent/message_fields.h"
#include "messaging/comm_agent.h"
#include "objects/message.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "stage/service_stage.h"
#include "transport/zmq/service_server.h"
#include "transport/zmq/transport_pipe.h"
#include "transport/wire_codec.h"

namespace {

// Goes into the ipc socket names, together with the process id, so no two servers of one run share
// a path: in process 4711, two services bind names ending in 4711-0 and 4711-1.
std::atomic<int> rig_serial{0};

// Key pairs made for the run, never stored.
struct RigKeys {
  std::string host_public, host_secret, service_public, service_secret;
  // Fills both pairs, or returns false when libzmq was built without CURVE. A key is 40 printable
  // characters plus the terminator, hence 41 bytes. The second call reuses the buffers, so the
  // first pair is copied out before it.
  bool Make() {
    char pub[41], sec[41];
    if (zmq_curve_keypair(pub, sec) != 0) return false;
    host_public = pub;
    host_secret = sec;
    if (zmq_curve_keypair(pub, sec) != 0) return false;
    service_public = pub;
    service_secret = sec;
    return true;
  }
};

class Rig final : public kvxbench::AgentRig {
 public:
  // Sets up the servers, then the transport, then the component. Any failure leaves its reason in
  // error_ and returns early with component_ still null, so agent() and FrameBytes() may be used
  // only while error() is empty.
  explicit Rig(const kvxbench::RigConfig& config) {
    if (config.curve && !keys_.Make()) {
      error_ = "no CURVE in this libzmq";
      return;
    }
    std::string endpoints;
    for (int i = 0; i < config.services; ++i) {
      kvxhost::ServiceServerOptions server;
      server.endpoint =
          config.ipc ? "ipc:///tmp/kvx-transport-bench-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(rig_serial++)
                     : "tcp://127.0.0.1:*";
      // The benchmark's own socket in /tmp, a shared directory: the
      // service program refuses that place, the benchmark accepts it.
      server.allow_shared_ipc = true;
      server.stage.workers = config.stage_workers;
      server.stage.delay_us = 0;
      server.stage.jitter_us = 0;
      server.stage.report = nullptr;
      if (config.curve) {
        // The servers share one key pair, which lets the single server_key set on the transport
        // below match every endpoint. Only the host's public key is admitted.
        server.socket.curve.public_key = keys_.service_public;
        server.socket.curve.secret_key = keys_.service_secret;
        server.admitted = {keys_.host_public};
      }
      // Stored before Open, so the destructor also stops a server that failed to open.
      servers_.push_back(std::make_unique<kvxhost::ServiceServer>(
          &service_factory_, server));
      std::string bound;
      if (!servers_.back()->Open(&bound, &error_)) return;
      // Uses the bound address, not the requested one: with TCP the port is a wildcard that is
      // settled at bind time. Two services give "first,second".
      endpoints += (i == 0 ? "" : ",") + bound;
    }
    kvxhost::TransportOptions transport;
    transport.endpoint = endpoints;
    if (config.curve) {
      transport.socket.curve.public_key = keys_.host_public;
      transport.socket.curve.secret_key = keys_.host_secret;
      transport.socket.curve.server_key = keys_.service_public;
    }
    transport_ = std::make_unique<kvxhost::TransportPipe>(&factory_,
                                                          transport, nullptr);
    if (!transport_->Open(&error_)) return;
    // Waits for all the connections, so that connecting is not part of what the benchmark times.
    if (!transport_->WaitConnected(5000, /*all=*/true)) {
      error_ = "no connection to " + endpoints;
      return;
    }
    component_ = commagent::CCommAgentImpl::Create();
    if (component_ == nullptr) {
      error_ = "no component";
      return;
    }
    component_->JoinPipe(transport_.get());
  }

  // Also runs for a rig whose setup stopped halfway, hence the null checks. The servers are
  // stopped last, after the host side has ended.
  ~Rig() override {
    // Answers stop coming before the component ends.
    if (component_ != nullptr) component_->LeavePipe();
    if (transport_) transport_->Stop();
    if (component_ != nullptr) component_->Release();
    for (auto& server : servers_) server->Stop();
  }

  const std::string& error() const override { return error_; }
  ICommAgent* agent() override { return commagent::ComponentTestHooks(component_).Agent(); }

  ESBMessage* NewRequest(const std::string& payload) override {
    kvxhost::HostMessage* request = factory_.NewMessage();
    if (request != nullptr) request->SetTextAt(201, 0, payload.c_str());
    return request;
  }

  // Builds a message with the same fields, encodes it and returns its size without sending it. The
  // packet id 1 stands in for a real one. The message is released again, so Alive() is unchanged;
  // 0 means the factory gave no message.
  int64_t FrameBytes(const std::string& payload) override {
    // What the agent stamps on a request, then the payload.
    kvxhost::HostMessage* m = factory_.NewMessage();
    if (m == nullptr) return 0;
    m->SetTextAt(201, 0, payload.c_str());
    m->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID, 1);
    m->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE,
                commagent::CALL_SYNC);
    m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME,
                 component_->GetName());
    m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY,
                 commagent::ComponentTestHooks(component_).Setup()->svrKey);
    std::string frame;
    kvxhost::EncodeMessage(*m, &frame);
    m->Release();
    return static_cast<int64_t>(frame.size());
  }

  // Adds both sides because requests come from the host's factory while the servers are given the
  // other one.
  int64_t Alive() const override {
    return factory_.alive() + service_factory_.alive();
  }

 private:
  // The factories are declared before the servers and the transport, which hold pointers to them,
  // and so are destroyed after them.
  kvxhost::HostMsgFactory factory_{/*recycle=*/true};
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  std::vector<std::unique_ptr<kvxhost::ServiceServer>> servers_;
  std::unique_ptr<kvxhost::TransportPipe> transport_;
  commagent::CCommAgentImpl* component_ = nullptr;
  RigKeys keys_;
  std::string error_;
};

}  // namespace

namespace kvxbench {

std::unique_ptr<AgentRig> MakeAgentRig(const RigConfig& config) {
  return std::make_unique<Rig>(config);
}

}  // namespace kvxbench
