#include "dav_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "common/logger.h"

namespace halvo::device_sim {

DavServer::DavServer(DavHandler handler) : handler_(std::move(handler)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DavServer::~DavServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Result<int> DavServer::Listen(const std::string& host, int port) {
  if (stopFd_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error("resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    listenFd_ = fd;
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return Error(fmt::format("listen on {}:{}: {}", host, port, lastError));
}

void DavServer::Start() {
  acceptThread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "sim-dav-accept");
    try {
      AcceptLoop();
    } catch (const std::exception& e) {
      Log().Error("webdav: accept loop ended: %s", e.what());
    }
  });
}

void DavServer::Stop() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Worker> all = workers_.With([](auto& w) { return std::move(w); });
  all.clear();  // joins
}

void DavServer::Reap() {
  std::list<Worker> finished = workers_.With([](auto& w) {
    std::list<Worker> out;
    for (auto it = w.begin(); it != w.end();) {
      auto next = std::next(it);
      if (it->done->load()) out.splice(out.end(), w, it);
      it = next;
    }
    return out;
  });
  finished.clear();  // joins threads that have already returned
}

void DavServer::AcceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log().Error("webdav: accept: %s", std::strerror(errno));
        pollfd stop{stopFd_, POLLIN, 0};
        if (::poll(&stop, 1, 100) > 0) return;  // let connections end before the next try
      }
      continue;
    }
    Reap();
    size_t active = workers_.With([](auto& w) { return w.size(); });
    if (active >= kMaxConnections) {
      Log().Error("webdav: too many connections, one refused");
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    Worker worker{std::jthread([this, fd, done] {
                    pthread_setname_np(pthread_self(), "sim-dav-conn");
                    try {
                      ServeConnection(fd);
                    } catch (const std::exception& e) {
                      Log().Error("webdav: connection ended: %s", e.what());
                    }
                    done->store(true);
                  }),
                  done};
    workers_.With([&](auto& w) { w.push_back(std::move(worker)); });
  }
}

namespace {

Result<void> WriteResponse(DavConnection& connection, const DavResponse& r, bool keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonPhrase(r.status));
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  uint64_t length = r.file || r.headOnly ? r.contentLength : r.body.size();
  head += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!r.file || r.headOnly) {
    if (!r.headOnly) head += r.body;
    return connection.Write(head);
  }
  auto sent = connection.Write(head);
  if (!sent) return sent;
  std::ifstream in(*r.file, std::ios::binary);
  std::vector<char> buf(256 * 1024);
  uint64_t left = length;
  while (left > 0 && in) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left)));
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    auto part = connection.Write(std::string_view(buf.data(), got));
    if (!part) return part;
    left -= got;
  }
  // A file that shrank while it was sent cannot keep its promised length.
  if (left > 0) return Error("file changed while it was sent");
  return Ok();
}

}  // namespace

void DavServer::ServeConnection(int fd) {
  DavConnection connection(fd, stopFd_);
  while (true) {
    DavRequest request;
    auto head = connection.ReadHead(request);
    if (head == DavConnection::HeadStatus::kGone) return;
    if (head != DavConnection::HeadStatus::kRequest) {
      DavResponse r;
      r.status = head == DavConnection::HeadStatus::kTooLarge ? 431 : 400;
      (void)WriteResponse(connection, r, false);
      Log().Info("webdav: malformed request: %d", r.status);
      return;
    }
    auto body = DavBody::For(request, connection);
    if (!body) {
      DavResponse r;
      r.status = body.error().text().starts_with("unsupported") ? 501 : 400;
      r.body = body.error().text() + "\n";
      (void)WriteResponse(connection, r, false);
      Log().Info("webdav %s %s %d", request.method, request.target, r.status);
      return;
    }
    DavResponse response = handler_.Serve(request, *body, connection);
    if (request.method == "HEAD" && !response.headOnly) {
      // An answer to HEAD describes its body but never carries one.
      response.contentLength = response.body.size();
      response.headOnly = true;
    }
    if (response.abandon || connection.Stopping()) {
      Log().Info("webdav %s %s abandoned", request.method, request.target);
      return;
    }
    bool keepAlive = !response.close && !request.WantsClose();
    // A body the handler did not read is read and dropped so the next
    // request can follow; a body the client still withholds is never sent.
    if (keepAlive && !body->Complete()) {
      if (body->Withheld() || !body->Discard()) keepAlive = false;
    }
    auto written = WriteResponse(connection, response, keepAlive);
    Log().Info("webdav %s %s %d", request.method, request.target, response.status);
    if (!written || !keepAlive) return;
  }
}

}  // namespace halvo::device_sim
