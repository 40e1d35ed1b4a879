// One of the device's listeners: the shared HTTP server layer serving a
// handler on a thread of its own.
//
// Listen, Start and Stop are called by the owner's thread; Stop wakes every
// wait of the server and its handler and returns when every request has
// ended. Idempotent; also called by the destructor.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "httpserver/server.h"

namespace halvo::device_sim {

class ServingThread {
 public:
  ServingThread() = default;
  ~ServingThread() { Stop(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Binds `host`:`port` (0: the system chooses) and returns the bound
  // port. `handler` must outlive the server. A `receiveBuffer` above 0
  // fixes the accepted connections' receive buffer at about that many bytes.
  Result<int> Listen(const std::string& host, int port, httpserver::Handler& handler, httpserver::ServerLimits limits,
                     int receiveBuffer = 0);
  // `name` names the thread (at most 15 characters).
  void Start(const char* name);
  void Stop();

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::jthread thread_;
};

}  // namespace halvo::device_sim
