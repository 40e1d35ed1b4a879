// A simulator started in-process on free loopback ports, with a fresh state
// folder, plus small clients: httplib for the JSON services and raw sockets
// for the WebDAV endpoint (so tests can send exactly the bytes they mean,
// including requests that end early).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "simulator.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvo::device_sim::testing {

using halvo::testing::ReadFile;
using halvo::testing::TempDir;

struct JsonAnswer {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string contentType;
};

// A connected loopback socket; closed on destruction.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `done` holds for what was read, EOF, or the deadline.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(received_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  std::string ReadToEnd() {
    return ReadUntil([this](const std::string&) { return eof_; });
  }
  // Reads one whole response (head plus Content-Length body) and removes it
  // from what was received.
  std::string ReadResponse() {
    auto complete = [](const std::string& s) {
      auto head = s.find("\r\n\r\n");
      if (head == std::string::npos) return false;
      auto cl = s.find("Content-Length: ");
      if (cl == std::string::npos || cl > head) return true;
      size_t length = std::stoul(s.substr(cl + 16));
      return s.size() >= head + 4 + length;
    };
    ReadUntil(complete);
    if (!complete(received_)) return std::exchange(received_, "");
    auto head = received_.find("\r\n\r\n");
    auto cl = received_.find("Content-Length: ");
    size_t length = cl == std::string::npos || cl > head ? 0 : std::stoul(received_.substr(cl + 16));
    std::string one = received_.substr(0, head + 4 + length);
    received_.erase(0, one.size());
    return one;
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

// The status code of a raw HTTP response, 0 when there is none.
inline int StatusOf(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

inline std::string BodyOf(const std::string& response) {
  auto head = response.find("\r\n\r\n");
  return head == std::string::npos ? "" : response.substr(head + 4);
}

class SimTest : public ::testing::Test {
 protected:
  void TearDown() override { sim_.reset(); }

  void StartSim(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.stateDir = state_.path();
    if (tweak) tweak(o);
    options_ = o;
    auto sim = Simulator::Start(o);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }
  // Stops the simulator and starts it again on the same state folder.
  void Restart() {
    sim_.reset();
    auto sim = Simulator::Start(options_);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }

  std::string StoragePath(const std::string& devicePath) const { return state_.path() + "/storage" + devicePath; }

  JsonAnswer Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                  const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    auto send = [&]() -> httplib::Result {
      if (method == "POST") return client.Post(path, headers, body, "application/json");
      if (method == "PUT") return client.Put(path, headers, body, "application/json");
      if (method == "DELETE") return client.Delete(path, headers);
      return client.Get(path, headers);
    };
    httplib::Result r = send();
    JsonAnswer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    a.contentType = r->get_header_value("Content-Type");
    a.body = nlohmann::json::parse(r->body, nullptr, false);
    return a;
  }
  JsonAnswer Gateway(const std::string& method, const std::string& path, const std::string& body = "",
                     const httplib::Headers& headers = {}) {
    return Call(sim_->ports().gateway, method, path, body, headers);
  }
  JsonAnswer Info(const std::string& path) { return Call(sim_->ports().info, "GET", path); }

  // One WebDAV request on its own connection; the whole response.
  std::string Dav(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& extraHeaders = "") {
    RawSocket s(sim_->ports().webdav);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    s.Send(request);
    return s.ReadToEnd();
  }
  // PUT after creating every missing parent with MKCOL.
  int DavPutMakingParents(const std::string& devicePath, const std::string& content) {
    for (size_t slash = devicePath.find('/', 1); slash != std::string::npos; slash = devicePath.find('/', slash + 1)) {
      Dav("MKCOL", devicePath.substr(0, slash));
    }
    return StatusOf(Dav("PUT", devicePath, content));
  }

  // Waits until the simulator has logged `text`, at most `deadline`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return halvo::testing::Eventually([&] { return logs_.All().find(text) != std::string::npos; }, deadline);
  }

  halvo::testing::LogCapture logs_;  // first in, last out: outlives the simulator's threads
  TempDir state_;
  Options options_;
  std::unique_ptr<Simulator> sim_;
};

}  // namespace halvo::device_sim::testing
