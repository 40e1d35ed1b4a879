// Connections to the agent's local API that hold on to it: each sends its
// opening (nothing, part of a head, a head whose body never comes) and then
// stays, some sending one more byte every half second. One the server
// closes is opened again, so the crowd keeps its size for as long as it
// lives.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"

namespace halvo::faults {

class HostileCrowd {
 public:
  struct Member {
    std::string opening;  // sent once the connection is made
    bool drips = false;   // then one byte every half second
  };

  HostileCrowd(int port, std::vector<Member> members) : port_(port) {
    for (auto& m : members) conns_.push_back({std::move(m), -1});
    for (auto& c : conns_) open(c);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& c : conns_) {
          if (c.fd < 0 || ClosedByServer(c.fd) || (c.member.drips && !Send(c.fd, "a"))) {
            reopened_++;
            open(c);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~HostileCrowd() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  HostileCrowd(const HostileCrowd&) = delete;
  HostileCrowd& operator=(const HostileCrowd&) = delete;

  int Reopened() const { return reopened_; }
  size_t Size() const { return conns_.size(); }

 private:
  struct Conn {
    Member member;
    int fd;
  };
  void open(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = Connect(port_);
    if (c.fd >= 0 && !c.member.opening.empty()) Send(c.fd, c.member.opening);
  }

  const int port_;
  std::vector<Conn> conns_;
  std::atomic<int> reopened_{0};
  std::jthread thread_;  // last: it uses everything above
};

// A head that never ends, dripping.
inline const char* kDrippingHead = "GET /backup HTTP/1.1\r\nHost: x\r\nX-Drip: ";

}  // namespace halvo::faults
