// An HTTP server on 127.0.0.1, port 0, that records every request it
// receives and answers through a handler the test sets (by default 200 with
// "{}" as application/json). Started by the constructor, stopped and joined
// by the destructor. Destroy the clients' sender first (declare it after the
// server) so that no kept-alive connection delays the stop.
#pragma once

#include <httplib.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace halvo::testing {

struct RecordedRequest {
  std::string method;
  // The request target as sent: path and query with their percent-encoding.
  std::string target;
  // Path and query parameters as the server decodes them.
  std::string path;
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;

  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The raw query, "" when there is none.
  std::string Query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  std::string RawPath() const { return target.substr(0, target.find('?')); }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // keepAliveSeconds: how long an idle kept-alive connection stays open.
  explicit RecordingServer(int keepAliveSeconds = 1) {
    httplib::Server::Handler route = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    // An idle kept-alive connection holds stop() up for this long; clients
    // that reuse connections call again well within it, except on a busy
    // machine, where a test of reuse asks for longer.
    server_.set_keep_alive_timeout(keepAliveSeconds);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "test-http");
      server_.listen_after_bind();
    });
    // stop() only works once the accept loop runs.
    Eventually([this] { return server_.is_running(); });
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Every request gets this answer.
  void Answer(int status, const std::string& contentType, const std::string& body) {
    SetHandler([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType.c_str());
    });
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  RecordedRequest Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  // Distinct client connections seen so far.
  size_t Connections() const {
    std::lock_guard lock(mu_);
    std::set<int> ports;
    for (const auto& r : requests_) ports.insert(r.remotePort);
    return ports.size();
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.target, req.path, req.params, req.headers, req.body, req.remote_port};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
      handler = handler_;
    }
    cv_.notify_all();
    if (handler) {
      handler(req, res);
    } else {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace halvo::testing
