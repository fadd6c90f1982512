// transport-bench: the cost of one synchronous call through the agent, with
// the next pipe in the same process (the service stage) and across the
// transport over loopback TCP and over ipc. The service answers at once
// (no delay, no jitter) on one worker, so the figures are the round trip
// itself: agent, pipe, encoding, sockets, the service's queue and back.
//
// Both ends run in this process (the service side on its own threads, with
// its own sockets), which keeps the benchmark one command; the frames still
// cross the kernel's loopback or a Unix socket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "objects/message.h"
#include "transport/service_server.h"
#include "stage/service_stage.h"
#include "transport/transport_pipe.h"
#include "messaging/comm_agent.h"
#include "plugin/comm_agent_impl.h"

namespace {

enum class PipeKind { kInProcess, kTcp, kIpc };

kvxhost::ServiceStageOptions ImmediateStage() {
  kvxhost::ServiceStageOptions stage;
  stage.workers = 1;
  stage.delay_us = 0;
  stage.jitter_us = 0;
  stage.report = nullptr;
  return stage;
}

// A component joined to the pipe of `kind`, with the service behind it.
class Rig {
 public:
  explicit Rig(PipeKind kind) : factory_(/*recycle=*/true) {
    if (kind == PipeKind::kInProcess) {
      stage_ = std::make_unique<kvxhost::ServiceStage>(&factory_,
                                                       ImmediateStage());
      pipe_ = stage_.get();
    } else {
      kvxhost::ServiceServerOptions server;
      server.endpoint =
          kind == PipeKind::kTcp
              ? "tcp://127.0.0.1:*"
              : "ipc:///tmp/kvx-transport-bench-" + std::to_string(getpid());
      server.stage = ImmediateStage();
      server_ = std::make_unique<kvxhost::ServiceServer>(&service_factory_,
                                                         server);
      std::string bound;
      if (!server_->Open(&bound, &error_)) return;
      kvxhost::TransportOptions transport;
      transport.endpoint = bound;
      transport_ = std::make_unique<kvxhost::TransportPipe>(
          &factory_, transport, nullptr);
      if (!transport_->Open(&error_)) return;
      if (!transport_->WaitConnected(5000)) {
        error_ = "no connection to " + bound;
        return;
      }
      pipe_ = transport_.get();
    }
    component_ = commagent::CCommAgentImpl::Create();
    if (component_ == nullptr) {
      error_ = "no component";
      return;
    }
    component_->JoinPipe(pipe_);
  }

  ~Rig() {
    // Answers stop coming before the component ends.
    if (component_ != nullptr) component_->LeavePipe();
    if (transport_) transport_->Stop();
    if (stage_) stage_->Stop();
    if (component_ != nullptr) component_->Release();
    if (server_) server_->Stop();
  }

  const std::string& error() const { return error_; }
  kvxhost::HostMsgFactory& factory() { return factory_; }
  commagent::CCommAgent* agent() { return component_->agent; }

 private:
  kvxhost::HostMsgFactory factory_;
  kvxhost::HostMsgFactory service_factory_{/*recycle=*/true};
  std::unique_ptr<kvxhost::ServiceStage> stage_;
  std::unique_ptr<kvxhost::ServiceServer> server_;
  std::unique_ptr<kvxhost::TransportPipe> transport_;
  IMessageService* pipe_ = nullptr;
  commagent::CCommAgentImpl* component_ = nullptr;
  std::string error_;
};

// One synchronous call per iteration, carrying `range(0)` bytes of text.
void BM_SyncRoundTrip(benchmark::State& state, PipeKind kind) {
  Rig rig(kind);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  int64_t failed = 0;
  for (auto _ : state) {
    kvxhost::HostMessage* request = rig.factory().NewMessage();
    request->SetTextAt(201, 0, payload.c_str());
    ESBMessage* answer = nullptr;
    if (rig.agent()->SynSendRecvMsg(request, &answer, 1000) == 0) {
      answer->Release();
    } else {
      ++failed;
    }
  }
  if (failed != 0) {
    state.SkipWithError(
        (std::to_string(failed) + " calls got no answer").c_str());
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}

// The floor under the transport's figures: a bare request/reply ping-pong
// over the same kind of socket, one byte each way, no agent, no encoding,
// no worker hand-offs.
void BM_BareZmqPingPong(benchmark::State& state, PipeKind kind) {
  zmq::context_t context(1);
  zmq::socket_t reply(context, zmq::socket_type::rep);
  reply.set(zmq::sockopt::linger, 0);
  const std::string endpoint =
      kind == PipeKind::kTcp
          ? "tcp://127.0.0.1:*"
          : "ipc:///tmp/kvx-transport-bench-bare-" + std::to_string(getpid());
  reply.bind(endpoint);
  const std::string bound = reply.get(zmq::sockopt::last_endpoint);
  std::thread echo([&reply] {
    for (;;) {
      zmq::message_t m;
      if (!reply.recv(m)) return;
      if (m.size() == 0) return;  // the empty request ends the echo
      reply.send(m, zmq::send_flags::none);
    }
  });
  zmq::socket_t request(context, zmq::socket_type::req);
  request.set(zmq::sockopt::linger, 0);
  request.connect(bound);
  for (auto _ : state) {
    request.send(zmq::buffer("x", 1), zmq::send_flags::none);
    zmq::message_t m;
    if (!request.recv(m)) state.SkipWithError("no reply");
  }
  request.send(zmq::const_buffer(), zmq::send_flags::none);
  echo.join();
}

BENCHMARK_CAPTURE(BM_BareZmqPingPong, tcp_loopback, PipeKind::kTcp)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareZmqPingPong, ipc, PipeKind::kIpc)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncRoundTrip, in_process, PipeKind::kInProcess)
    ->Arg(16)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncRoundTrip, tcp_loopback, PipeKind::kTcp)
    ->Arg(16)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncRoundTrip, ipc, PipeKind::kIpc)
    ->Arg(16)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
