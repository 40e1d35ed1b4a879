/*
 * Puts a DavHandler behind the HTTP server. Endpoint adapts the handler to the server's interface
 * and logs each outcome. DavServer owns the Endpoint and Listen passes it to the ServingThread by
 * reference, so it has to outlive all serving.
 */
#include "dav_server.h"

#include "common/logger.h"

namespace halvo::device_sim {

namespace {

httpserver::ServerLimits davLimits() {
  httpserver::ServerLimits limits;
  // Uploads are long and paced; each wait has the I/O limit of 30 s.
  limits.readHeaderTimeout = std::chrono::seconds(30);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.maxWorkers = DavServer::kMaxConnections;
  // With kMaxConnections at 256, this admits 1024 connections to 256 workers.
  limits.maxConnections = 4 * DavServer::kMaxConnections;
  return limits;
}

}  // namespace

class DavServer::Endpoint final : public httpserver::Handler {
 public:
  explicit Endpoint(DavHandler handler) : handler_(std::move(handler)) {}

  httpserver::Response Serve(const httpserver::Request& request, httpserver::Body& body,
                             httpserver::Connection& connection) override {
    httpserver::Response r = handler_.Serve(request, body, connection);
    if (r.abandon) {
      Log().Info("webdav %s %s abandoned", request.method, request.target);
    } else {
      Log().Info("webdav %s %s %d", request.method, request.target, r.status);
    }
    return r;
  }

  httpserver::Response Malformed(int status) override {
    Log().Info("webdav: malformed request: %d", status);
    // Only the logging is added; the answer stays the base class's.
    return Handler::Malformed(status);
  }

 private:
  DavHandler handler_;
};

DavServer::DavServer(DavHandler handler) : endpoint_(std::make_unique<Endpoint>(std::move(handler))) {}

// Stopping first ends every request while endpoint_, which the serving thread calls into, still
// exists.
DavServer::~DavServer() { Stop(); }

Result<int> DavServer::Listen(const std::string& host, int port, int receiveBuffer) {
  return serving_.Listen(host, port, *endpoint_, davLimits(), receiveBuffer);
}

void DavServer::Start() { serving_.Start("sim-dav"); }

void DavServer::Stop() { serving_.Stop(); }

}  // namespace halvo::device_sim
