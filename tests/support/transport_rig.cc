// The agent joined to the host's transport, with the services in this
// process: the service's budgets on (its defaults) and CURVE when asked
// for. The component and the factories are ComponentRig's
// (component_rig.h).
#include "support/transport_rig.h"

#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "objects/message.h"
#include "support/component_rig.h"
#include "transport/zmq/zmq_service.h"
#include "transport/zmq/zmq_pipe.h"

namespace {

// Sets up both ends in the constructor of Rig. The services open first, because the addresses they
// report make up the endpoint list of the host's pipe; the pipe then opens and connects, and only
// after that is the component joined to it. A step that fails returns early with its reason in
// error_, leaving a partly built object that the destructor still takes down. Calls then run from
// the component through the pipe to the services' own sockets.
std::atomic<int> rig_serial{0};

// Key pairs made for the run, never stored.
struct RigKeys {
  std::string host_public, host_secret, service_public, service_secret;
  bool Make() {
    // A CURVE key in its printable form is 40 characters and a closing null, hence 41.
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

class Rig final : public kvxtest::ComponentRig {
 public:
  explicit Rig(const kvxtest::RigConfig& config) {
    // The keys come before any service, since both sides' options need them.
    if (config.curve && !keys_.Make()) {
      error_ = "no CURVE in this libzmq";
      return;
    }
    std::string endpoints;
    for (int i = 0; i < config.services; ++i) {
      kvxhost::ZmqServiceOptions server;
      // The process id keeps ipc paths apart between processes, the serial between services and
      // rigs of one process. Over TCP the system picks the port, so the address is known only
      // after Open.
      server.endpoint =
          config.ipc ? "ipc:///tmp/kvx-transport-bench-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(rig_serial++)
                     : "tcp://127.0.0.1:*";
      // The benchmark's own socket in /tmp, a shared directory: the
      // service program refuses that place, the benchmark accepts it.
      server.allow_shared_ipc = true;
      server.stage.workers = config.stage_workers;
      if (config.send_hwm > 0) server.socket.send_hwm = config.send_hwm;
      if (config.peer_messages > 0) {
        server.budget.peer_messages = config.peer_messages;
      }
      if (config.total_messages > 0) {
        server.budget.total_messages = config.total_messages;
      }
      if (config.receive_hwm > 0) {
        server.socket.receive_hwm = config.receive_hwm;
      }
      server.stage.delay_us = 0;
      server.stage.jitter_us = 0;
      server.stage.report = nullptr;
      // All services share one key pair, so the single server_key given to the host below fits
      // each of them; the host's public key is the only one listed as admitted.
      if (config.curve) {
        server.socket.curve.public_key = keys_.service_public;
        server.socket.curve.secret_key = keys_.service_secret;
        server.admitted = {keys_.host_public};
      }
      servers_.push_back(std::make_unique<kvxhost::ZmqService>(
          &service_factory_, server));
      std::string bound;
      if (!servers_.back()->Open(&bound, &error_)) return;
      // Addresses A and B become "A,B".
      endpoints += (i == 0 ? "" : ",") + bound;
    }
    kvxhost::ZmqPipeOptions transport;
    transport.endpoint = endpoints;
    transport.links_per_service = config.links_per_service;
    if (config.send_hwm > 0) transport.socket.send_hwm = config.send_hwm;
    if (config.receive_hwm > 0) {
      transport.socket.receive_hwm = config.receive_hwm;
    }
    if (config.send_timeout_ms > 0) {
      transport.socket.send_timeout_ms = config.send_timeout_ms;
    }
    // Here 0 is a real choice, so only a negative value keeps the pipe's default.
    if (config.own_socket_calls >= 0) {
      transport.own_socket_calls = config.own_socket_calls;
    }
    if (config.curve) {
      transport.socket.curve.public_key = keys_.host_public;
      transport.socket.curve.secret_key = keys_.host_secret;
      transport.socket.curve.server_key = keys_.service_public;
    }
    transport_ = std::make_unique<kvxhost::ZmqPipe>(&factory_,
                                                          transport, nullptr);
    if (!transport_->Open(&error_)) return;
    if (!transport_->WaitConnected(5000, /*all=*/true)) {
      error_ = "no connection to " + endpoints;
      return;
    }
    Join(transport_.get());
  }

  ~Rig() override {
    // Answers stop coming before the component ends.
    Leave();
    // Null when a service failed to open or the keys could not be made.
    if (transport_) transport_->Stop();
    End();
    for (auto& server : servers_) server->Stop();
  }

  // Requires a rig with an empty error(), as does Waited: both read transport_ unchecked.
  int64_t NotDelivered() const override {
    return transport_->counters().not_delivered;
  }
  int64_t Waited() const override {
    return transport_->counters().socket.waited;
  }

 private:
  std::vector<std::unique_ptr<kvxhost::ZmqService>> servers_;
  std::unique_ptr<kvxhost::ZmqPipe> transport_;
  RigKeys keys_;
};

}  // namespace

namespace kvxtest {

std::unique_ptr<AgentRig> MakeAgentRig(const RigConfig& config) {
  return std::make_unique<Rig>(config);
}

}  // namespace kvxtest
