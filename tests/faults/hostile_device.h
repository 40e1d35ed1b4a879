// A device service that lies, below HTTP: each request gets the raw answer
// the test's script gives for it, so gzip bombs, answers that never end and
// bodies of any size go out exactly as written. For the device-info service,
// which the agent asks once a second until an answer satisfies it.
//
// Connections are served one after the other on the server's thread; each
// closes after its answer. The script runs on that thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "loopback/raw_peers.h"

namespace halvo::faults {

struct RawAnswer {
  // The whole answer: status line, headers, body.
  std::string bytes;
  // After `bytes` (a header announcing chunked coding), chunks of blanks
  // until the client goes away.
  bool endless = false;
};

// "HTTP/1.1 <status>", Content-Type, Content-Length and `extraHeaders` (each
// ending in "\r\n"), then the body.
RawAnswer Answer(int status, const std::string& contentType, const std::string& body,
                 const std::string& extraHeaders = "");
// A 200 JSON answer whose gzip body decodes to `decoded`.
RawAnswer GzipAnswer(const std::string& decoded);
// A 200 JSON answer with a chunked body that never ends.
RawAnswer EndlessAnswer();

class HostileDevice : public halvo::testing::SilentServer {
 public:
  // `script(n)`: the answer to the n-th request (from 0).
  explicit HostileDevice(std::function<RawAnswer(int)> script);
  ~HostileDevice();

  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  void Run();
  void Serve(int conn);

  std::function<RawAnswer(int)> script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace halvo::faults
