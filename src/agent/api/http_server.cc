#include "agent/api/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/api/query_params.h"

namespace halvo::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 << 20;
constexpr int kListenBacklog = 128;

// What the connection loop knows about the request being served, for the
// handlers that httplib calls on the same thread.
struct RequestState {
  std::string path;
  std::optional<HTTPError> rejection;  // its body is still on the wire
  bool closeAfter = false;
  bool answered = false;
};

thread_local RequestState* currentRequest = nullptr;

// Headers that httplib adds to every request itself.
bool isInjectedHeader(const std::string& name) {
  return EqualFold(name, "REMOTE_ADDR") || EqualFold(name, "REMOTE_PORT") || EqualFold(name, "LOCAL_ADDR") ||
         EqualFold(name, "LOCAL_PORT");
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// An IPv4 peer of the dual-stack socket shows as "::ffff:127.0.0.1".
std::string unmapped(const std::string& ip) {
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) return ip.substr(7);
  return ip;
}

void socketName(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = unmapped(host);
  port = std::atoi(serv);
}

int pollMillis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 0, 24 * 3600 * 1000));
}

// A socket stream whose reads end at a deadline (the whole header, the
// whole body) rather than after each quiet period, with a small read buffer
// because httplib reads request lines byte by byte.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Waits for the first byte of the next request on a kept-alive
  // connection. False when the peer stays quiet, goes away or the server
  // is closing (wakeFd readable).
  bool WaitForRequest(std::chrono::milliseconds idle, int wakeFd) {
    if (pos_ < len_) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(fds, 2, pollMillis(idle));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }

  bool is_readable() const override { return pos_ < len_ || waitRead(); }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= len_) {
      if (!waitRead()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(POLLOUT, writeTimeout_)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketName(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketName(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool waitRead() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    return waitFor(POLLIN, left);
  }

  bool waitFor(short events, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, pollMillis(timeout));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }

  int fd_;
  std::chrono::milliseconds writeTimeout_;
  Clock::time_point deadline_ = Clock::now();
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A stream over fixed input that keeps what is written, for warmUp().
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t k = std::min(size, input_.size() - pos_);
    std::memcpy(ptr, input_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string input_;
  size_t pos_ = 0;
  std::string output_;
};

void setListenerOptions(socket_t sock) {
  // SO_REUSEADDR only: unlike SO_REUSEPORT it never lets a second agent
  // bind the same port and share its connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int no = 0;
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
}

bool hasIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct BindFailure {
  int err = 0;
  const char* stage = "bind";
};

// httplib only says that binding failed; a second attempt with the same
// options tells why.
BindFailure probeBind(bool v6, int port) {
  BindFailure f;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    f.err = errno;
    f.stage = "socket";
    return f;
  }
  setListenerOptions(fd);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    f.err = errno;
  } else if (::listen(fd, 5) != 0) {
    f.err = errno;
    f.stage = "listen";
  }
  ::close(fd);
  return f;
}

// An empty port, like "0", lets the system choose one.
Result<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp: address {}: invalid port", text));
  }
  return port;
}

std::string jsonMessage(const std::string& text) { return nlohmann::json{{"message", text}}.dump() + "\n"; }

// The body goes out through a content provider of known length: httplib
// then sends it as it is, without compressing it a second time.
void setBody(httplib::Response& res, std::string body, const std::string& contentType) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), contentType, [shared](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(shared->data() + offset, length);
  });
}

}  // namespace

class HTTPServer::Impl : public httplib::Server {
 public:
  explicit Impl(HTTPServerLimits limits) : limits_(limits), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    new_task_queue = [n = limits_.threads] { return new httplib::ThreadPool(n); };
    set_socket_options(setListenerOptions);
    // Headers and body go out in separate writes; without this the body
    // waits for the client's delayed ACK (40 ms) on a kept-alive connection.
    set_tcp_nodelay(true);
    // The stream below enforces the read deadlines; these keep the socket
    // options and the Keep-Alive header that httplib writes in line.
    set_read_timeout(limits_.readHeaderTimeout);
    set_write_timeout(limits_.writeTimeout);
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count()));
    set_keep_alive_max_count(limits_.maxRequestsPerConnection);
    set_payload_max_length(limits_.maxBodyBytes);
    Handler all = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // prepare() moves every path to "/", so these six plain routes catch
    // every request without running a regular expression over client paths.
    Get("/", all);
    Post("/", all);
    Put("/", all);
    Patch("/", all);
    Delete("/", all);
    Options("/", all);
    HandlerWithResponse onError = [](const httplib::Request&, httplib::Response& res) { return answerOwnError(res); };
    set_error_handler(onError);
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
  }

  ~Impl() override {
    CloseListener();
    if (int fd = closedListener_.exchange(-1); fd >= 0) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // Returns the port, or the errno of the failure in `failure`.
  Result<int> Bind(bool v6, int port, BindFailure& failure) {
    const char* host = v6 ? "::" : "0.0.0.0";
    int bound = port;
    if (port == 0) {
      bound = bind_to_any_port(host);
    } else if (!bind_to_port(host, port)) {
      bound = -1;
    }
    if (bound >= 0) {
      // httplib listens with a backlog of 5, too few for a burst of local
      // clients; listening again only changes the backlog.
      ::listen(svr_sock_, kListenBacklog);
      return bound;
    }
    failure = probeBind(v6, port);
    return Error("bind failed");
  }

  Result<void> Run(RequestHandler handler) {
    handler_ = std::move(handler);
    warmUp();
    bool ok = listen_after_bind();
    if (int fd = closedListener_.exchange(-1); fd >= 0) ::close(fd);
    if (closing_.load()) return Ok();
    return Error(ok ? "serve: the listener stopped" : fmt::format("serve: accept: {}", std::strerror(errno)));
  }

  void CloseListener() {
    if (closing_.exchange(true)) return;
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    // Shut down, not closed: the accept loop may still be about to use the
    // descriptor, and must see it fail rather than find it reused.
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      closedListener_.store(fd);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream strm(sock, limits_.writeTimeout);
    RequestState state;
    currentRequest = &state;
    auto waitingSince = Clock::now();
    bool ret = true;
    for (size_t served = 0; svr_sock_ != INVALID_SOCKET && served < limits_.maxRequestsPerConnection; ++served) {
      if (served > 0) {
        if (!strm.WaitForRequest(limits_.idleTimeout, wakeFd_)) break;
        waitingSince = Clock::now();
      }
      // The header limit counts from when the request is awaited, not per read.
      strm.SetReadDeadline(waitingSince + limits_.readHeaderTimeout);
      state = RequestState{};
      bool closeConnection = served + 1 == limits_.maxRequestsPerConnection || closing_.load();
      bool connectionClosed = false;
      ret = process_request(strm, closeConnection, connectionClosed,
                            [&](httplib::Request& req) { prepare(req, state, strm); });
      if (!ret || connectionClosed || state.closeAfter || closeConnection) break;
    }
    currentRequest = nullptr;
    if (state.rejection) {
      lingeringClose(sock);  // the refused body may still be arriving
    } else {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return ret;
  }

  // Closing a socket with unread input makes the kernel send a reset,
  // which can destroy the answer before the peer reads it (a refused body
  // is still on its way). So: end our side, then read and drop what the
  // peer still sends, for a bounded time and amount, before closing.
  void lingeringClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto deadline = Clock::now() + kLingerTime;
    size_t drained = 0;
    char buf[16384];
    while (drained < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock, POLLIN, 0};
      int rc = ::poll(&p, 1, pollMillis(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    ::close(sock);
  }

  // Runs after the headers, before httplib reads any body.
  void prepare(httplib::Request& req, RequestState& state, DeadlineStream& strm) {
    strm.SetReadDeadline(Clock::now() + limits_.readBodyTimeout);
    state.path = req.path;
    req.path = "/";
    // Answers are whole JSON documents; a Range header is ignored.
    req.ranges.clear();
    auto reject = [&](int status, std::string message) { state.rejection = HTTPError{status, std::move(message)}; };
    std::string encoding = req.get_header_value("Content-Encoding");
    if (req.has_header("Transfer-Encoding")) {
      reject(411, "a request body must be sent with a Content-Length");
    } else if (!encoding.empty() && !EqualFold(encoding, "identity")) {
      // httplib would inflate it without a limit on the inflated size.
      reject(415, fmt::format("Content-Encoding {} is not accepted", encoding));
    } else if (req.has_header("Content-Length")) {
      uint64_t length = 0;
      bool valid = true;
      const std::string first = req.get_header_value("Content-Length");
      for (size_t i = 0; i < req.get_header_value_count("Content-Length"); ++i) {
        valid = valid && req.get_header_value("Content-Length", i) == first;
      }
      auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), length);
      valid = valid && !first.empty() && ec == std::errc() && end == first.data() + first.size();
      if (!valid) {
        reject(400, "invalid Content-Length");
      } else if (length > limits_.maxBodyBytes) {
        reject(413, fmt::format("request body is larger than {} bytes", limits_.maxBodyBytes));
      }
    }
    if (state.rejection) {
      // Nothing of the body is read; the connection closes after the answer.
      for (const char* h : {"Transfer-Encoding", "Content-Encoding", "Content-Length", "Expect"}) req.headers.erase(h);
      req.set_header("Content-Length", "0");
      state.closeAfter = true;
    } else if (!req.has_header("Content-Length")) {
      // Without Content-Length or a transfer coding a request has no body;
      // httplib would otherwise read until the peer closes.
      req.set_header("Content-Length", "0");
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (warmingUp_) {
      res.status = 204;
      return;
    }
    RequestState* state = currentRequest;
    RequestContext c;
    c.method = req.method;
    c.path = state ? state->path : req.path;
    c.requestURI = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) {
      auto parsed = ParseQuery(std::string_view(req.target).substr(q + 1));
      c.query = std::move(parsed.params);
      c.queryError = std::move(parsed.error);
    }
    for (const auto& [name, value] : req.headers) {
      if (!isInjectedHeader(name)) c.headers.Add(name, value);
    }
    c.body = req.body;
    c.remoteIP = req.remote_addr;
    if (state) c.transportError = state->rejection;

    handler_(c);

    res.status = c.response.status > 0 ? c.response.status : 500;
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : c.response.headers.Entries()) {
      if (EqualFold(name, "Content-Type")) {
        contentType = value;
      } else if (!EqualFold(name, "Content-Length")) {
        res.set_header(name, value);
      }
    }
    if (state && state->closeAfter) res.set_header("Connection", "close");
    if (!c.response.body.empty()) setBody(res, std::move(c.response.body), contentType);
    if (state) state->answered = true;
  }

  // httplib is a prebuilt library whose request parsing keeps lazily built
  // function-local tables. One request through it here, before the worker
  // pool exists, builds them on this thread, so that thread-sanitizer builds
  // see them built before any worker reads them. The request never reaches
  // the handler.
  void warmUp() {
    MemoryStream strm("GET / HTTP/1.1\r\nHost: warm-up\r\nConnection: close\r\n\r\n");
    bool closed = false;
    warmingUp_ = true;
    (void)process_request(strm, true, closed, nullptr);
    warmingUp_ = false;
  }

  // Answers the refusals that httplib makes itself (a malformed request
  // line or header, a URI that is too long, a body that timed out) with a
  // message, and closes the connection: what follows on it is not a request.
  static HandlerResponse answerOwnError(httplib::Response& res) {
    RequestState* state = currentRequest;
    if (state && state->answered) return HandlerResponse::Unhandled;
    if (state) state->closeAfter = true;
    res.set_header("Connection", "close");
    setBody(res, jsonMessage(reasonPhrase(res.status)), "application/json; charset=UTF-8");
    return HandlerResponse::Handled;
  }

  HTTPServerLimits limits_;
  RequestHandler handler_;
  int wakeFd_;
  std::atomic<bool> closing_{false};
  std::atomic<int> closedListener_{-1};
  bool warmingUp_ = false;  // only set before the worker pool starts
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() = default;

Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& portText, HTTPServerLimits limits) {
  auto port = parsePort(portText);
  if (!port) return port.error();
  auto impl = std::make_unique<Impl>(limits);
  BindFailure failure;
  bool v6 = hasIPv6();
  std::string host = v6 ? "[::]" : "0.0.0.0";
  auto bound = impl->Bind(v6, *port, failure);
  if (!bound && v6 && (failure.err == EADDRNOTAVAIL || failure.err == EAFNOSUPPORT)) {
    // IPv6 exists but is switched off: all IPv4 addresses instead.
    host = "0.0.0.0";
    bound = impl->Bind(false, *port, failure);
  }
  if (!bound) {
    return Error(fmt::format("listen tcp {}:{}: {}: {}", host, portText, failure.stage,
                             failure.err ? std::strerror(failure.err) : "cannot listen"));
  }
  auto server = std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
  server->port_ = *bound;
  server->addr_ = fmt::format("{}:{}", host, *bound);
  return server;
}

const std::string& HTTPServer::Addr() const { return addr_; }
int HTTPServer::Port() const { return port_; }

Result<void> HTTPServer::Serve(RequestHandler handler) { return impl_->Run(std::move(handler)); }

void HTTPServer::Close() { impl_->CloseListener(); }

}  // namespace halvo::api
