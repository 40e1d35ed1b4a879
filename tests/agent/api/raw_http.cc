/*
 * Speaks just enough HTTP/1.1 over a blocking socket to send hand-made bytes and take the answer
 * apart. SendRaw runs the whole exchange: connect, write, read until the peer closes, close the
 * descriptor, parse what arrived. The steps can also be called singly; the caller then owns the
 * descriptor and must close it. Failures come back as -1, false or a RawResponse with status 0.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvo::api::testing {

std::string RawResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::vector<std::string> RawResponse::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  // Headers go out as given and in order, so a name listed twice becomes two lines.
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

int ConnectTo(int port, const std::string& host) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take part of the data, so done moves on by what was taken. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return, where SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WaitReadable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(within.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool ReadToClose(int fd, std::string& out, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  char buf[8192];
  while (true) {
    // poll gets what is left of one overall deadline, so a peer that trickles bytes cannot stretch
    // the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed, and bytes received earlier stay in out.
    if (n < 0) return errno == ECONNRESET;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

RawResponse ParseResponse(const std::string& bytes) {
  RawResponse r;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.rfind("HTTP/1.1 ", 0) != 0) return r;
  // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at "200" and stops at
  // the space.
  r.status = std::atoi(bytes.c_str() + 9);
  size_t pos = bytes.find("\r\n") + 2;
  // end is where the last header line stops; after that line pos is end + 2, which ends the loop.
  while (pos < end) {
    size_t eol = bytes.find("\r\n", pos);
    std::string line = bytes.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  r.body = bytes.substr(end + 4);
  return r;
}

RawResponse SendRaw(int port, const std::string& request, std::chrono::milliseconds within, const std::string& host) {
  int fd = ConnectTo(port, host);
  if (fd < 0) return {};
  std::string bytes;
  // The server may answer (and close) before a refused body is written out.
  (void)WriteAll(fd, request);
  ReadToClose(fd, bytes, within);
  ::close(fd);
  return ParseResponse(bytes);
}

}  // namespace halvo::api::testing
