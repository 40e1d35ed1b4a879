// A minimal HTTP/1.1 client over a plain socket, so tests decide every byte
// that is sent (repeated parameters, broken framing, stalled headers).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace halvo::api::testing {

struct RawResponse {
  int status = 0;  // 0: no (parsable) answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const;  // first, or ""
  std::vector<std::string> Headers(const std::string& name) const;
};

// A request with Host and "Connection: close" added, and Content-Length
// when there is a body.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "");

// Connects to 127.0.0.1:port (or `host`), writes `request`, reads until the
// server closes (at most `within`) and parses the answer.
RawResponse SendRaw(int port, const std::string& request, std::chrono::milliseconds within = std::chrono::seconds(10),
                    const std::string& host = "127.0.0.1");

// A connected socket (or -1), for tests that write in pieces.
int ConnectTo(int port, const std::string& host = "127.0.0.1");
bool WriteAll(int fd, const std::string& data);
// True when `fd` has bytes to read (or the peer closed) within `within`.
bool WaitReadable(int fd, std::chrono::milliseconds within);
// Reads until EOF or `within`; true when the peer closed.
bool ReadToClose(int fd, std::string& out, std::chrono::milliseconds within);
RawResponse ParseResponse(const std::string& bytes);

}  // namespace halvo::api::testing
