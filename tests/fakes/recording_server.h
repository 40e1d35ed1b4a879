// An HTTP server on 127.0.0.1, port 0, that records every request it
// receives and answers through a handler or a route table the test sets (by
// default 200 with "{}" as application/json). Started by the constructor,
// stopped and joined by Stop or the destructor. Destroy the clients' sender
// first (declare it after the server) so that no kept-alive connection
// delays the stop.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/thread_name.h"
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

// One answer of a route.
struct CannedAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Decides the answer from the recorded request; nullopt answers 404.
  using Route = std::function<std::optional<CannedAnswer>(const RecordedRequest&)>;

  // keepAliveSeconds: how long an idle kept-alive connection stays open.
  explicit RecordingServer(int keepAliveSeconds = 1) {
    httplib::Server::Handler route = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    server_.Options(".*", route);
    server_.set_payload_max_length(1u << 30);
    // An idle kept-alive connection holds stop() up for this long; clients
    // that reuse connections call again well within it, except on a busy
    // machine, where a test of reuse asks for longer.
    server_.set_keep_alive_timeout(keepAliveSeconds);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      platform::SetThreadName("test-http");
      server_.listen_after_bind();
    });
    // stop() only works once the accept loop runs.
    Eventually([this] { return server_.is_running(); });
  }
  ~RecordingServer() { Stop(); }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Stops serving and waits for requests in flight, so that a fixture can
  // stop the server before the state its handler reads is destroyed.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Answers each request from `route`, given the request as recorded.
  void SetRoute(Route route) {
    SetHandler([route = std::move(route)](const httplib::Request& req, httplib::Response& res) {
      std::optional<CannedAnswer> answer = route(Recorded(req));
      if (!answer) answer = CannedAnswer{404, "text/plain", "no route"};
      res.status = answer->status;
      res.set_content(answer->body, answer->contentType.c_str());
    });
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
  static RecordedRequest Recorded(const httplib::Request& req) {
    return RecordedRequest{req.method, req.target, req.path, req.params, req.headers, req.body, req.remote_port};
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = Recorded(req);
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
