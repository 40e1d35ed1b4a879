// A device gateway of the test's own in front of the development device's:
// every request is passed on as it came and every answer passed back, except
// that the test may hold the answers to server checks (the backup call that
// carries the folder's inventories and gets the transfer list back) until it
// releases them, and rewrite them. Holding gives a test the moment between
// the scan and the transfer; rewriting makes the device ask for what the
// test wants.
//
// Thread-safe; the hooks run on the proxy's request threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace halvo::faults {

class GatewayProxy {
 public:
  explicit GatewayProxy(int upstreamPort);
  ~GatewayProxy();
  GatewayProxy(const GatewayProxy&) = delete;
  GatewayProxy& operator=(const GatewayProxy&) = delete;

  int Port() const { return port_; }

  // The server check's answer body (JSON text) goes through `rewrite`.
  void RewriteServerChecks(std::function<std::string(const std::string&)> rewrite);
  // From now on server checks wait after the device answered, until
  // Release() or, at the latest, `limit`.
  void HoldServerChecks(std::chrono::milliseconds limit);
  // Until a server check waits; false at the deadline.
  bool WaitUntilHeld(std::chrono::milliseconds deadline);
  void Release();

 private:
  void AfterServerCheck(std::string& body);

  int upstreamPort_;
  int port_ = -1;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string(const std::string&)> rewrite_;
  bool holding_ = false;
  std::chrono::milliseconds holdLimit_{0};
  int held_ = 0;
};

}  // namespace halvo::faults
