// A ZeroMQ connection attempt toward a peer that drops its SYNs (a cut
// link) is given up after connect_attempt_ms and made again, so that once
// the link heals the socket connects within about connect_attempt_ms +
// reconnect_max_ms, not at the kernel's next SYN retransmission.
//
// The cut is made on loopback without privileges: a listening socket with
// a backlog of 0 whose one queue place is held by another connection
// drops every further SYN (Linux drops a SYN while the accept queue is
// full); accepting that connection frees the place, which heals the link.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "transport/zmq/zmq_socket_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener whose accept queue one connection fills.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      port_ = 0;
    }
  }
  ~FullListener() {
    for (int fd : {accepted_, filler_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  int port() const { return port_; }  // 0: could not be set up
  // Frees the queue's place: the next SYN is answered.
  bool Heal() {
    accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

// Events of a socket's monitor, read on the test's thread.
class Events {
 public:
  Events(zmq::context_t& context, zmq::socket_t& socket) {
    const std::string endpoint =
        "inproc://reconnect-monitor-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    zmq_socket_monitor(socket.handle(), endpoint.c_str(),
                       ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED);
    pair_ = zmq::socket_t(context, zmq::socket_type::pair);
    pair_.connect(endpoint);
  }
  // Reads events until `until`; answers whether `event` came (and stops at
  // it). Counts every ZMQ_EVENT_CONNECT_RETRIED seen.
  bool WaitFor(uint16_t event, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - Clock::now());
      if (left.count() < 0) return false;
      zmq::pollitem_t item = {pair_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, left) <= 0) continue;
      zmq::message_t head, address;
      if (!pair_.recv(head) || !pair_.recv(address)) return false;
      uint16_t seen = 0;
      std::memcpy(&seen, head.data(), sizeof seen);
      if (seen == ZMQ_EVENT_CONNECT_RETRIED) ++retries_;
      if (seen == event) return true;
    }
  }
  int retries() const { return retries_; }

 private:
  zmq::socket_t pair_;
  int retries_ = 0;
};

// A cut of 1.5 s, then the heal. The attempt is given up and made again
// every 250 to 350 ms during the cut (without the limit there is one
// attempt, waiting on the kernel's SYN retransmissions: at 1 s steps for
// the first few where net.ipv4.tcp_syn_linear_timeouts says so, then
// doubling, which after a longer cut left a healed link unused for up to
// 16 s), and the socket connects within a second of the heal.
TEST(ZmqReconnect, AConnectionAttemptIsMadeAgainAtItsOwnPace) {
  FullListener peer;
  ASSERT_NE(peer.port(), 0) << "no loopback listener";
  zmq::context_t context;
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  kvxhost::ZmqSocketOptions options;  // connect_attempt_ms 250
  options.heartbeat_ms = 0;
  kvxhost::ApplyZmqSocketOptions(dealer, /*is_router=*/false, options);
  Events events(context, dealer);
  dealer.connect("tcp://127.0.0.1:" + std::to_string(peer.port()));
  // The cut: no connection while the queue is full.
  EXPECT_FALSE(events.WaitFor(ZMQ_EVENT_CONNECTED,
                              Clock::now() + std::chrono::milliseconds(1500)));
  EXPECT_GE(events.retries(), 3) << "attempts given up and made again";
  ASSERT_TRUE(peer.Heal());
  EXPECT_TRUE(events.WaitFor(ZMQ_EVENT_CONNECTED,
                             Clock::now() + std::chrono::milliseconds(1000)));
  dealer.close();
}

}  // namespace
