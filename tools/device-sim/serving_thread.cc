#include "serving_thread.h"

#include <sys/socket.h>

#include "common/platform/thread_name.h"

namespace halvo::device_sim {

Result<int> ServingThread::Listen(const std::string& host, int port, httpserver::Handler& handler,
                                  httpserver::ServerLimits limits, int receiveBuffer) {
  auto listener = httpserver::Listener::On(host, port);
  if (!listener) return listener.error();
  // Set on the listener, so that every connection starts with it: set later,
  // the window a connection has already offered could not shrink.
  if (receiveBuffer > 0) {
    (void)::setsockopt(listener->Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  auto server = httpserver::Server::New(std::move(*listener), handler, std::move(limits));
  if (!server) return server.error();
  server_ = std::move(*server);
  return server_->Port();
}

void ServingThread::Start(const char* name) {
  // `name` is captured as a pointer, so its text must stay valid until the thread has set it.
  thread_ = std::jthread([this, name] {
    platform::SetThreadName(name);
    server_->Run();
  });
}

void ServingThread::Stop() {
  // Run must end before the join can return.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvo::device_sim
