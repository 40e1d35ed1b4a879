// The WebDAV endpoint's listener: the DavHandler on a ServingThread, bodies
// streamed to the handler as they arrive, each request logged.
//
// Listen, Start and Stop are called by the owner's thread; Stop wakes every
// wait of the handler (stalls, paced uploads) and returns when every
// request has ended.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "dav_handler.h"
#include "serving_thread.h"

namespace halvo::device_sim {

class DavServer {
 public:
  static constexpr size_t kMaxConnections = 256;

  explicit DavServer(DavHandler handler);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // Binds `host`:`port` (0: the system chooses) and returns the bound port.
  // A `receiveBuffer` above 0 bounds what each upload's connection holds
  // before the handler reads it (see ServingThread::Listen).
  Result<int> Listen(const std::string& host, int port, int receiveBuffer = 0);
  void Start();
  // Idempotent.
  void Stop();

  class Endpoint;

 private:
  std::unique_ptr<Endpoint> endpoint_;
  ServingThread serving_;
};

}  // namespace halvo::device_sim
