/*
 * A small WebDAV server on loopback that keeps files and collections in memory, for tests of the
 * upload side. One thread accepts connections and gives each a worker, which reads a request,
 * notes it, takes in the body, and answers from the fault a test has set or else from the stored
 * tree. Tests can hold uploads before their body is read, wait until enough are held, and let them
 * go. mu_ guards what the threads share, and cv_ signals changes to the hold. The destructor stops
 * the accept thread before the workers, so that none can be added while they are joined.
 */
#include "agent/remote/fake_webdav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace halvo::testing {

namespace {

// Turns "a%20b" into "a b". A percent sign without two hex digits after it stays as it is, which
// also keeps stoi from throwing.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Brings paths to the one form used as a key: "/a/b//" becomes "/a/b", and the root and the empty
// path become "/".
std::string Normalize(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

// Expects a normalized path: "/a/b" gives "/a" and "/a" gives "/". With a slash at the end it
// would return the same folder.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    // A fault may use a status not listed here, and the status line still needs some words.
    default: return "Status";
  }
}

std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the client into an error instead of a signal that would end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads more of the connection into `buf`; false at its end.
bool ReadMore(int fd, std::string& buf) {
  char chunk[65536];
  // This also returns 0 once the destructor has shut the socket down, which is how a worker
  // blocked here is woken.
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Takes the head without its closing blank line. The request line must have two spaces, or the
// result is empty. Header names are stored in lower case for lookup, and of a repeated header the
// last value stays.
std::optional<FakeWebdavServer::Request> ParseHead(const std::string& head) {
  FakeWebdavServer::Request req;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) return std::nullopt;
  req.method = line.substr(0, a);
  req.target = line.substr(a + 1, b - a - 1);
  // The query is cut off before decoding, so an encoded question mark remains part of the path.
  req.path = Decode(req.target.substr(0, req.target.find('?')));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    pos = end + 2;
  }
  return req;
}

}  // namespace

// Binds to port 0, so the system picks a free port and servers can run side by side. Returns with
// the server already listening, or throws.
FakeWebdavServer::FakeWebdavServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error(std::string("fake webdav server: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  auto wake = Wakeup::Open();
  if (!wake) throw std::runtime_error("fake webdav server: " + wake.error().text());
  wake_ = std::move(*wake);
  // Started last, because the loop uses the listening socket and the wakeup at once.
  acceptThread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

FakeWebdavServer::~FakeWebdavServer() {
  acceptThread_.request_stop();
  wake_.Signal();
  acceptThread_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.request_stop();
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // The workers are moved out and joined without the lock, since each takes mu_ on its way out
    // and a join under it would wait forever.
    workers.swap(workers_);
  }
  cv_.notify_all();
  workers.clear();  // joins
  ::close(listenFd_);
}

void FakeWebdavServer::AcceptLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "fake-dav-accept");
  while (!st.stop_requested()) {
    // The second descriptor lets the destructor end a poll that has no time limit.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Socket and worker are added under one lock. A finished worker stays in the list until the
    // destructor joins it.
    std::lock_guard lock(mu_);
    int connection = ++connections_;
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, connection](std::stop_token wst) { Serve(wst, fd, connection); });
  }
}

// Holds an upload until the next release, or until holding is switched off. False means the server
// is stopping and the connection should end.
bool FakeWebdavServer::WaitWhileHeld(std::stop_token st) {
  std::unique_lock lock(mu_);
  if (!holdPuts_) return true;
  ++held_;
  cv_.notify_all();
  // Remembering the number lets one release free those waiting now and no others. An upload held
  // at 0 goes on when releases_ becomes 1, while one that comes after it remembers 1 and waits.
  uint64_t generation = releases_;
  cv_.wait(lock, st, [&] { return releases_ != generation || !holdPuts_; });
  --held_;
  return !st.stop_requested();
}

// Serves one connection until it closes, a fault drops it or the server stops. Bytes read beyond
// one request stay in buf and begin the next.
void FakeWebdavServer::Serve(std::stop_token st, int fd, int connection) {
  pthread_setname_np(pthread_self(), "fake-dav-conn");
  std::string buf;
  while (!st.stop_requested()) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) goto done;
    }
    {
      auto req = ParseHead(buf.substr(0, headEnd));
      buf.erase(0, headEnd + 4);
      if (!req) break;
      req->connection = connection;
      Fault fault;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
        // Copied together with the noting of the request, so a held upload keeps the fault that
        // was set when its head arrived.
        fault = fault_;
      }
      // Held before the rest of the body is read, so a held upload adds nothing to the byte count
      // yet.
      if (req->method == "PUT" && !WaitWhileHeld(st)) break;
      size_t length = 0;
      if (auto it = req->headers.find("content-length"); it != req->headers.end()) length = std::stoul(it->second);
      // Part of the body may have come with the head. With a length of 100 and 30 bytes in buf, 30
      // are noted here and 70 in the loop; bytes of a following request are cut off by the
      // minimum.
      size_t counted = std::min(buf.size(), length);
      NoteBodyBytes(static_cast<int64_t>(counted));
      while (buf.size() < length) {
        if (!ReadMore(fd, buf)) goto done;
        size_t now = std::min(buf.size(), length);
        NoteBodyBytes(static_cast<int64_t>(now - counted));
        counted = now;
      }
      std::string body = buf.substr(0, length);
      buf.erase(0, length);

      // Called without the lock, so a fault may use the server's own methods. A result of 0 passes
      // the request on to Handle; another status is sent as it is, and nothing is stored.
      int status = fault ? fault(*req) : 0;
      if (status == kDrop) break;
      std::string extra;
      if (status == 0) status = Handle(*req, body, &extra);
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
      if (!extra.empty()) {
        answer += extra;
      } else if (status != 204) {
        answer += "Content-Length: 0\r\n";
      }
      answer += "\r\n";
      if (!SendAll(fd, answer)) break;
      if (auto it = req->headers.find("connection"); it != req->headers.end() && it->second == "close") break;
    }
  }
done:
  // The lock is held until after the close. The destructor therefore cannot shut down a descriptor
  // number that has already been given to something else.
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

// Applies one request to the stored tree under the lock and returns the status. An upload gives
// 201 for a new file and 204 for a replaced one, and needs its parent collection to exist; a test
// can choose the status for a missing parent.
int FakeWebdavServer::Handle(const Request& req, const std::string& body, std::string* extraHeaders) {
  std::string path = Normalize(req.path);
  std::lock_guard lock(mu_);
  if (req.method == "PUT") {
    if (collections_.count(path)) return 405;
    if (!collections_.count(Parent(path))) return missingParentStatus_;
    bool existed = files_.count(path) > 0;
    files_[path] = body;
    modified_[path] = std::time(nullptr);
    return existed ? 204 : 201;
  }
  if (req.method == "MKCOL") {
    if (collections_.count(path) || files_.count(path)) return 405;
    if (!collections_.count(Parent(path))) return 409;
    collections_.insert(path);
    return 201;
  }
  if (req.method == "HEAD") {
    auto it = files_.find(path);
    // A collection answers without extra headers, so only a file shows a size and a date.
    if (it == files_.end()) return collections_.count(path) ? 200 : 404;
    *extraHeaders = "Content-Length: " + std::to_string(it->second.size()) + "\r\nLast-Modified: " +
                    HttpDate(modified_[path]) + "\r\n";
    return 200;
  }
  return 405;
}

void FakeWebdavServer::NoteBodyBytes(int64_t n) {
  if (n == 0) return;
  auto at = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  bodyBytes_ += n;
  // The entry holds the running total, not the size of the piece: 30 bytes and then 70 give 30 and
  // 100.
  arrivals_.push_back(Arrival{at, bodyBytes_});
}

std::vector<FakeWebdavServer::Arrival> FakeWebdavServer::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

int64_t FakeWebdavServer::BodyBytes() const {
  std::lock_guard lock(mu_);
  return bodyBytes_;
}

void FakeWebdavServer::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

void FakeWebdavServer::SetMissingParentStatus(int status) {
  std::lock_guard lock(mu_);
  missingParentStatus_ = status;
}

// Adds the parents as well: "/a/b" brings "/a" with it, so an upload below either finds its
// collection.
void FakeWebdavServer::AddCollection(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string p = Normalize(path);
  while (p != "/") {
    collections_.insert(p);
    p = Parent(p);
  }
}

// Switching it off also frees the uploads held now, since their wait watches the flag too.
void FakeWebdavServer::HoldPuts(bool on) {
  {
    std::lock_guard lock(mu_);
    holdPuts_ = on;
  }
  cv_.notify_all();
}

// Holding stays on, so uploads that arrive later are held again.
void FakeWebdavServer::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

// Returns false on timeout. A released upload leaves the count only when its worker wakes, so a
// call right after a release may still see it.
bool FakeWebdavServer::WaitForHeld(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

int FakeWebdavServer::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The path must be decoded and without a slash at the end, as it is looked up exactly as given.
std::optional<std::string> FakeWebdavServer::File(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FakeWebdavServer::HasCollection(const std::string& path) const {
  std::lock_guard lock(mu_);
  return collections_.count(Normalize(path)) > 0;
}

// A request is noted as soon as its head is read, so held, dropped and failed ones are in the list
// too.
std::vector<FakeWebdavServer::Request> FakeWebdavServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeWebdavServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace halvo::testing
