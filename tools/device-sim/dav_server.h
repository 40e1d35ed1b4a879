// The WebDAV endpoint's listener: one accept thread and one thread per
// connection (at most kMaxConnections; more are closed at once), each
// serving requests in turn through the DavHandler.
//
// Stop wakes every wait at once through one eventfd (never read, so it
// stays readable), then joins all threads. Listen, Start and Stop are called
// by the owner's thread; the rest runs on the server's own threads.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "common/guarded.h"
#include "common/result.h"
#include "dav_handler.h"

namespace halvo::device_sim {

class DavServer {
 public:
  static constexpr size_t kMaxConnections = 256;

  explicit DavServer(DavHandler handler);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // Binds `host`:`port` (0: the system chooses) and returns the bound port.
  Result<int> Listen(const std::string& host, int port);
  void Start();
  // Idempotent.
  void Stop();

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void AcceptLoop();
  void ServeConnection(int fd);
  // Joins the connection threads that have finished.
  void Reap();

  DavHandler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::jthread acceptThread_;
  Guarded<std::list<Worker>> workers_;
};

}  // namespace halvo::device_sim
