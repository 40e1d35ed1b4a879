// A loopback HTTP server for tests: answers from a table the test fills and
// records every request it received. Runs on a port the system chooses.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace halvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::map<std::string, std::string> headers;
  std::string body;
};

struct CannedAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
};

class FakeHttpServer {
 public:
  // Decides the answer for a request; nullopt falls through to 404.
  using Route = std::function<std::optional<CannedAnswer>(const RecordedRequest&)>;

  FakeHttpServer() {
    server_.set_payload_max_length(1u << 30);
    server_.set_keep_alive_timeout(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      auto q = req.target.find('?');
      r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) r.headers[k] = v;
      r.body = req.body;
      std::optional<CannedAnswer> answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      Route route;
      {
        std::lock_guard lock(mu_);
        route = route_;
      }
      if (route) answer = route(r);
      if (!answer) answer = CannedAnswer{404, "text/plain", "no route"};
      res.status = answer->status;
      res.set_content(answer->body, answer->contentType.c_str());
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    server_.Options(".*", handle);
    server_.Patch(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    Eventually([this] { return server_.is_running(); });
  }
  ~FakeHttpServer() { Stop(); }

  // Stops serving and waits for requests in flight, so that a fixture can
  // stop the server before the state its routes read is destroyed.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void SetRoute(Route route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  Route route_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace halvo::testing
