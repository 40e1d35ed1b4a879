// Loopback peers below HTTP, for what a well-behaved server never does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace halvo::testing {

// Listens on 127.0.0.1, port 0. The kernel completes the handshake, so a
// client connects and sends its request, but nothing ever answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts connections one after the other, reads each request's header and
// writes `answer` as it is, then closes the connection.
class CannedServer : public SilentServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "test-canned");
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < answer_.size()) {
        ssize_t n = ::send(conn, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts connections and reads each request's header, then holds the
// connection open without answering until it is destroyed.
class HangingServer : public SilentServer {
 public:
  HangingServer() { thread_ = std::thread([this] { Run(); }); }
  ~HangingServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
  }

  // Waits until `n` request headers have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "test-hanging");
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      conns_.push_back(conn);
      std::string got;
      char buf[4096];
      while (!stop_ && got.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 20) <= 0) continue;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        ++received_;
      }
      cv_.notify_all();
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<int> conns_;  // only the server thread touches it until join
  std::mutex mu_;
  std::condition_variable cv_;
  size_t received_ = 0;
  std::thread thread_;
};

// Accepts connections one after the other, reads each request's header and
// answers 200 with a chunked body that never ends: chunks of `chunk` bytes
// until the client goes away.
class EndlessServer : public SilentServer {
 public:
  explicit EndlessServer(std::string contentType = "application/json") : contentType_(std::move(contentType)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~EndlessServer() {
    stop_ = true;
    thread_.join();
  }

  // Body bytes sent so far, over all connections.
  size_t Sent() const { return sent_; }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "test-endless");
    const std::string chunk(64 * 1024, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::string framed = size + chunk + "\r\n";
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ + "\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool open = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      size_t off = 0;
      while (open && !stop_) {
        pollfd c{conn, POLLOUT, 0};
        if (::poll(&c, 1, 20) <= 0) continue;
        ssize_t n = ::send(conn, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<size_t>(n);
        off = (off + static_cast<size_t>(n)) % framed.size();
      }
      ::close(conn);
    }
  }

  std::string contentType_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace halvo::testing
