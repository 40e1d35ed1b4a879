// Linked into every program of a ThreadSanitizer build (see sanitizers.cmake).
//
// Debian's libcpp-httplib is not built with ThreadSanitizer. It fills some
// function-local statics (the set of known request methods, for one) on the
// first request it parses, in whichever worker thread that is; later workers
// read them through the inline guard check, which TSan cannot see in an
// uninstrumented library, so it reports the first concurrent requests as a
// race on the library's own memory. Parsing a few requests here, before
// main() and before any thread exists, fills those statics on the main
// thread, and thread creation then orders them before every worker. Nothing
// is suppressed, so races in our own handlers stay visible.
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// A connection that carries one request and swallows the answer.
class RequestText : public httplib::Stream {
 public:
  explicit RequestText(std::string text) : text_(std::move(text)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, text_.size() - at_);
    std::memcpy(ptr, text_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  using httplib::Stream::write;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string text_;
  size_t at_ = 0;
};

class WarmUpServer : public httplib::Server {
 public:
  WarmUpServer() {
    auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    Get("/w", ok);
    Post("/w", ok);
    Put("/w", ok);
  }
  void Parse(const std::string& request) {
    RequestText stream(request);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

struct WarmUp {
  WarmUp() {
    WarmUpServer server;
    server.Parse("GET /w?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nAccept-Encoding: gzip\r\n\r\n");
    server.Parse("POST /w HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    server.Parse("PUT /w HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    server.Parse("DELETE /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  }
} warmUp;

}  // namespace
