/*
 * Puts scripted answers on a socket byte for byte. The helpers build those bytes; the server
 * thread accepts a connection, reads its header, asks the script for an answer and writes it
 * before accepting the next. The stop flag, set by the destructor, ends both the accept loop and
 * an endless answer.
 */
#include "hostile_device.h"

#include <pthread.h>

#include <cstdio>

#include "common/gzip.h"

namespace halvo::faults {

namespace {

bool SendAll(int conn, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Without MSG_NOSIGNAL, a client hanging up mid-answer would raise SIGPIPE and by default kill
    // the test process.
    ssize_t n = ::send(conn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the request header (the device-info request has no body).
void ReadRequest(int conn) {
  std::string got;
  char buf[4096];
  size_t end = std::string::npos;
  // Searches everything received so far, as the blank line may be split across reads.
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RawAnswer Answer(int status, const std::string& contentType, const std::string& body, const std::string& extraHeaders) {
  return RawAnswer{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body};
}

RawAnswer GzipAnswer(const std::string& decoded) {
  auto gz = GzipBytes(decoded, kGzipBestLevel);
  // Content-Length counts the compressed bytes, so it does not reveal the decoded size.
  return Answer(200, "application/json", gz ? *gz : std::string(), "Content-Encoding: gzip\r\n");
}

RawAnswer EndlessAnswer() {
  return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", true};
}

HostileDevice::HostileDevice(std::function<RawAnswer(int)> script) : script_(std::move(script)) {
  thread_ = std::thread([this] { Run(); });
}

HostileDevice::~HostileDevice() {
  // Run uses the members, so it must finish before they are destroyed; its 20 ms poll bounds the
  // wait when idle.
  stop_ = true;
  thread_.join();
}

void HostileDevice::Run() {
  pthread_setname_np(pthread_self(), "test-hostile");
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Serve(conn);
    ::close(conn);
  }
}

void HostileDevice::Serve(int conn) {
  ReadRequest(conn);
  RawAnswer answer = script_(requests_++);
  if (!SendAll(conn, answer.bytes) || !answer.endless) return;
  const std::string chunk(64 * 1024, ' ');
  char size[32];
  // Chunk sizes are hexadecimal: 65536 blanks go out under "10000". No zero-size chunk ever ends
  // the body.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  const std::string framed = size + chunk + "\r\n";
  while (!stop_ && SendAll(conn, framed)) {
  }
}

}  // namespace halvo::faults
