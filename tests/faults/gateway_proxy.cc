/*
 * Relays calls to a port on the loopback address through a new client per request and passes back
 * status, body and content type. A server check answered with 200 goes through AfterServerCheck
 * first, on the thread serving the request, where it may wait and be rewritten. The test's thread
 * steers this through state shared under one mutex.
 */
#include "gateway_proxy.h"

#include <httplib.h>

#include "support/eventually.h"

namespace halvo::faults {

namespace {

// The server check: the backup call of the backup service with
// prepare_only=false (the preparation sends true).
bool IsServerCheck(const httplib::Request& req) {
  return req.method == "POST" && req.path.rfind("/v2/files/backup/", 0) == 0 &&
         req.get_param_value("prepare_only") == "false";
}

}  // namespace

GatewayProxy::GatewayProxy(int upstreamPort) : upstreamPort_(upstreamPort), server_(std::make_unique<httplib::Server>()) {
  auto forward = [this](const httplib::Request& req, httplib::Response& res) {
    httplib::Client upstream("127.0.0.1", upstreamPort_);
    upstream.set_url_encode(false);  // the target goes on exactly as it came
    upstream.set_read_timeout(60);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // The client fills in Host and Content-Length itself, for its own connection and body.
      if (name == "Authorization" || name == "Content-Type" || name == "Accept") out.headers.emplace(name, value);
    }
    auto answer = upstream.send(out);
    if (!answer) {
      res.status = 502;
      res.set_content("the device did not answer", "text/plain");
      return;
    }
    std::string body = answer->body;
    if (IsServerCheck(req) && answer->status == 200) AfterServerCheck(body);
    res.status = answer->status;
    std::string type = answer->get_header_value("Content-Type");
    res.set_content(body, type.empty() ? "text/plain" : type.c_str());
  };
  server_->Get(".*", forward);
  server_->Post(".*", forward);
  server_->Put(".*", forward);
  server_->Delete(".*", forward);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() only takes once the loop runs: wait for it, so that a quick
  // destruction cannot leave the loop running.
  halvo::testing::Eventually([this] { return server_->is_running(); });
}

GatewayProxy::~GatewayProxy() {
  // A handler still held would delay the join until its limit ran out, so the hold is lifted
  // first.
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void GatewayProxy::RewriteServerChecks(std::function<std::string(const std::string&)> rewrite) {
  std::lock_guard lock(mu_);
  rewrite_ = std::move(rewrite);
}

void GatewayProxy::HoldServerChecks(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  holding_ = true;
  holdLimit_ = limit;
}

bool GatewayProxy::WaitUntilHeld(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // held_ only counts up: after one held check this returns true at once, even after Release() and
  // a new hold.
  return cv_.wait_for(lock, deadline, [&] { return held_ > 0; });
}

void GatewayProxy::Release() {
  std::lock_guard lock(mu_);
  holding_ = false;
  cv_.notify_all();
}

void GatewayProxy::AfterServerCheck(std::string& body) {
  std::function<std::string(const std::string&)> rewrite;
  {
    std::unique_lock lock(mu_);
    if (holding_) {
      ++held_;
      cv_.notify_all();
      // Waiting gives up the mutex, so Release() can get in; at the limit this answer goes on
      // while holding_ stays true for later checks.
      cv_.wait_for(lock, holdLimit_, [&] { return !holding_; });
    }
    // Copied after the wait, so a function set during the hold still applies, and called unlocked,
    // so it may use the proxy without deadlock.
    rewrite = rewrite_;
  }
  if (rewrite) body = rewrite(body);
}

}  // namespace halvo::faults
