#include "dav_server.h"

#include <pthread.h>

#include "common/logger.h"

namespace halvo::device_sim {

namespace {

httpserver::ServerLimits davLimits() {
  httpserver::ServerLimits limits;
  // Uploads are long and paced; each wait has the I/O limit of 30 s.
  limits.readHeaderTimeout = std::chrono::seconds(30);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.maxWorkers = DavServer::kMaxConnections;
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
    return Handler::Malformed(status);
  }

 private:
  DavHandler handler_;
};

DavServer::DavServer(DavHandler handler) : endpoint_(std::make_unique<Endpoint>(std::move(handler))) {}

DavServer::~DavServer() { Stop(); }

Result<int> DavServer::Listen(const std::string& host, int port) {
  auto listener = httpserver::Listener::On(host, port);
  if (!listener) return listener.error();
  auto server = httpserver::Server::New(std::move(*listener), *endpoint_, davLimits());
  if (!server) return server.error();
  server_ = std::move(*server);
  return server_->Port();
}

void DavServer::Start() {
  thread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "sim-dav");
    server_->Run();
  });
}

void DavServer::Stop() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvo::device_sim
