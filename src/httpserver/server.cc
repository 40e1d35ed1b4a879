#include "httpserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/guarded.h"
#include "common/logger.h"
#include "common/platform/socket_calls.h"
#include "common/platform/thread_name.h"
#include "common/wakeup.h"
#include "httpserver/head_parser.h"
#include "httpserver/poll_timeout.h"

namespace halvo::httpserver {

namespace {

using Clock = std::chrono::steady_clock;

// A refused request's body may still be arriving: closing with unread input
// makes the kernel send a reset that can destroy the answer before the peer
// reads it. So the server ends its side and drops what the peer still
// sends, for a bounded time and amount, before it closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 << 20;
constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class Phase { kHead, kBody, kWrite, kLinger };

// What becomes of a connection once its answer is out.
enum class After { kKeepAlive, kLinger, kClose };

// An answer the poller writes as the socket takes it.
struct Answer {
  std::string bytes;
  size_t sent = 0;
  After after = After::kClose;
  Clock::time_point handedOver;
  size_t Unsent() const { return bytes.size() - sent; }
};

struct Waiting {
  std::unique_ptr<Connection> conn;
  Phase phase = Phase::kHead;
  Clock::time_point deadline;
  bool idle = false;  // kept alive, no byte of a new request yet
  HeadScanner scanner;
  Request request;
  Framing framing;
  bool continueSent = false;
  size_t lingered = 0;
  Answer answer;  // with kWrite
};

struct Job {
  std::unique_ptr<Connection> conn;
  Request request;
  Framing framing;
  bool continueSent = false;
};

// An IPv4 peer of a dual-stack socket shows as "::ffff:127.0.0.1".
std::string peerAddress(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  std::string ip = host;
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) return ip.substr(7);
  return ip;
}

bool bodyAnnounced(const Framing& f) { return f.chunked || f.length > 0; }

Response plainAnswer(int status) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(ReasonPhrase(status)) + "\n";
  return r;
}

}  // namespace

Response Handler::Malformed(int status) { return plainAnswer(status); }

class Server::Impl {
 public:
  Impl(Listener listener, Handler& handler, ServerLimits limits)
      : listener_(std::move(listener)), handler_(handler), limits_(std::move(limits)) {}

  Result<void> Open() {
    if (auto s = stop_.Open(); !s) return s;
    auto wake = Wakeup::Open();
    if (!wake) return wake.error();
    wake_ = std::move(*wake);
    return Ok();
  }

  const Listener& listener() const { return listener_; }

  void Stop() { stop_.Fire(); }

  void Adopt(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    open_.fetch_add(1);
    Waiting w{std::make_unique<Connection>(UniqueFd(fd), "", stop_, limits_.io, &open_), Phase::kHead,
              Clock::now() + limits_.readHeaderTimeout, false, HeadScanner(limits_.head)};
    handBack(std::move(w));
  }

  void Run() {
    while (!stop_.Fired()) pollOnce();
    // New connections are refused from now on, not left in the backlog.
    listener_.Close();
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    jobs.clear();
    finishAnswers();
    // Closed here, outside the table's lock.
    std::vector<Waiting> givenBack = handbacks_.With([](Handbacks& h) {
      h.closed = true;
      return std::exchange(h.items, {});
    });
    givenBack.clear();
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      workers.swap(workers_);
    }
    cv_.notify_all();
    waiting_.clear();
    unsent_ = 0;
    for (auto& t : workers) t.join();
  }

 private:
  enum class Next { kKeep, kGone };
  using Entry = std::list<Waiting>::iterator;

  // After a stop: answers already handed over, and those of requests the
  // workers are still serving, go out within the grace; every other
  // connection closes now.
  void finishAnswers() {
    const auto grace = stop_.FiredAt() + limits_.io.writeGraceAfterStop;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      it = it->phase == Phase::kWrite ? std::next(it) : drop(it);
    }
    while (true) {
      // In this order: a worker hands its answer back before it counts
      // itself done, so with no worker busy every answer is in `back`.
      size_t busy;
      {
        std::lock_guard lock(mu_);
        busy = busy_;
      }
      std::vector<Waiting> back = takeHandedBack();
      for (auto& w : back) {
        if (w.phase == Phase::kWrite) startAnswer(std::move(w));
      }
      auto now = Clock::now();
      if (now >= grace) {
        while (!waiting_.empty()) drop(waiting_.begin());
      }
      if (busy == 0 && waiting_.empty()) return;
      std::vector<pollfd> fds;
      fds.push_back({wake_.fd(), POLLIN, 0});
      std::vector<Entry> polled;
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        fds.push_back({it->conn->Fd(), POLLOUT, 0});
        polled.push_back(it);
      }
      int timeout = waiting_.empty() ? -1 : PollMillis(grace - now);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
        if (fds[i + 1].revents != 0 && onWritable(*polled[i]) == Next::kGone) drop(polled[i]);
      }
      if (fds[0].revents) wake_.Drain();
    }
  }

  void pollOnce() {
    auto now = Clock::now();
    std::vector<pollfd> fds;
    fds.push_back({stop_.Fd(), POLLIN, 0});
    fds.push_back({wake_.fd(), POLLIN, 0});
    std::vector<Entry> polled;
    auto earliest = Clock::time_point::max();
    bool anyUntrusted = false;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      fds.push_back({it->conn->Fd(), static_cast<short>(it->phase == Phase::kWrite ? POLLOUT : POLLIN), 0});
      polled.push_back(it);
      earliest = std::min(earliest, it->deadline);
      anyUntrusted = anyUntrusted || !it->conn->trusted;
    }
    const bool room = open_.load() < limits_.maxConnections || anyUntrusted;
    const bool accepting = room && now >= acceptPausedUntil_;
    if (room && !accepting) earliest = std::min(earliest, acceptPausedUntil_);
    fds.push_back({accepting ? listener_.Fd() : -1, POLLIN, 0});
    int timeout = earliest == Clock::time_point::max() ? -1 : PollMillis(earliest - now);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      Log().Error("http: %s", ErrnoError("poll", errno).text());
      return;
    }
    if (stop_.Fired()) return;
    for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Waiting& w = *polled[i];
      Next next = w.phase == Phase::kWrite ? onWritable(w) : onReadable(w);
      if (next == Next::kGone) drop(polled[i]);
    }
    now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      it = it->deadline <= now ? drop(it) : std::next(it);
    }
    if (fds[1].revents) {
      wake_.Drain();
      takeHandbacks();
    }
    if (accepting && fds.back().revents) acceptAll();
  }

  // Removes a waiting connection, which closes it.
  Entry drop(Entry it) {
    if (it->phase == Phase::kWrite) unsent_ -= it->answer.Unsent();
    return waiting_.erase(it);
  }

  std::vector<Waiting> takeHandedBack() {
    return handbacks_.With([](Handbacks& h) { return std::exchange(h.items, {}); });
  }

  void takeHandbacks() {
    for (auto& w : takeHandedBack()) {
      if (w.conn->order == 0) w.conn->order = ++accepted_;  // adopted
      if (w.phase == Phase::kWrite) {
        startAnswer(std::move(w));
        continue;
      }
      waiting_.push_back(std::move(w));
      // Bytes of the next request may have come with the last one.
      if (advance(waiting_.back()) == Next::kGone) drop(std::prev(waiting_.end()));
    }
  }

  // Sends what the socket takes at once; the rest waits in the poller,
  // within the bound on unsent bytes.
  void startAnswer(Waiting w) {
    waiting_.push_back(std::move(w));
    Entry it = std::prev(waiting_.end());
    unsent_ += it->answer.Unsent();
    it->deadline = Clock::now() + limits_.io.ioTimeout;
    if (onWritable(*it) == Next::kGone) {
      drop(it);
      return;
    }
    while (unsent_ > limits_.maxUnsentBytes) {
      // The answer that has waited longest belongs to the slowest reader.
      Entry slowest = waiting_.end();
      for (auto e = waiting_.begin(); e != waiting_.end(); ++e) {
        if (e->phase != Phase::kWrite) continue;
        if (slowest == waiting_.end() || e->answer.handedOver < slowest->answer.handedOver) slowest = e;
      }
      // One answer alone past the bound is the bound's own size, not readers
      // piling up: it goes out, within the write deadline.
      if (slowest == waiting_.end() || unsent_ == slowest->answer.Unsent()) break;
      Log().Error("http: closing a connection to %s that does not read its answer (%d bytes held for readers)",
                  slowest->conn->RemoteIP(), static_cast<long long>(unsent_));
      drop(slowest);
    }
  }

  Next onWritable(Waiting& w) {
    Answer& a = w.answer;
    auto sent = w.conn->SendNow(std::string_view(a.bytes).substr(a.sent));
    if (!sent) return Next::kGone;
    if (*sent > 0) {
      a.sent += *sent;
      unsent_ -= *sent;
      w.deadline = Clock::now() + limits_.io.ioTimeout;
    }
    if (a.Unsent() > 0) return Next::kKeep;
    After after = stop_.Fired() ? After::kClose : a.after;
    w.answer = Answer{};
    switch (after) {
      case After::kClose:
        ::shutdown(w.conn->Fd(), SHUT_RDWR);
        return Next::kGone;
      case After::kLinger:
        startLinger(w);
        return Next::kKeep;
      case After::kKeepAlive:
        w.phase = Phase::kHead;
        w.idle = true;
        w.deadline = Clock::now() + limits_.idleTimeout;
        w.scanner.Reset();
        return advance(w);
    }
    return Next::kGone;
  }

  void acceptAll() {
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      UniqueFd fd(platform::AcceptConnection(listener_.Fd(), reinterpret_cast<sockaddr*>(&ss), &len));
      if (!fd) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          Log().Error("http: %s", ErrnoError("accept", errno).text());
          acceptPausedUntil_ = Clock::now() + kAcceptPause;  // until connections end
        }
        return;
      }
      open_.fetch_add(1);
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      // Head and body may go out in separate writes; without this the body
      // waits for the peer's delayed ACK on a kept-alive connection.
      int yes = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto conn = std::make_unique<Connection>(std::move(fd), peerAddress(ss, len), stop_, limits_.io, &open_);
      conn->order = ++accepted_;
      if (open_.load() > limits_.maxConnections && !dropOldestUntrusted()) return;  // `conn` closes
      Waiting w{std::move(conn), Phase::kHead, Clock::now() + limits_.readHeaderTimeout, false, HeadScanner(limits_.head)};
      waiting_.push_back(std::move(w));
    }
  }

  // Makes room for a new connection; false when every waiting connection
  // is trusted.
  bool dropOldestUntrusted() {
    Entry oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->conn->trusted) continue;
      if (oldest == waiting_.end() || it->conn->order < oldest->conn->order) oldest = it;
    }
    if (oldest == waiting_.end()) return false;
    drop(oldest);
    return true;
  }

  Next onReadable(Waiting& w) {
    if (w.phase == Phase::kLinger) {
      auto dropped = w.conn->DiscardNow();
      if (!dropped) return Connection::WouldBlock(dropped.error()) ? Next::kKeep : Next::kGone;
      if (*dropped == 0) return Next::kGone;
      w.lingered += *dropped;
      return w.lingered > kLingerBytes ? Next::kGone : Next::kKeep;
    }
    size_t max = kReadChunk;
    if (w.phase == Phase::kBody) max = std::min<uint64_t>(max, w.framing.length - w.conn->Pending().size());
    auto got = w.conn->ReceiveNow(std::max<size_t>(max, 1));
    if (!got) return Connection::WouldBlock(got.error()) ? Next::kKeep : Next::kGone;
    if (*got == 0) return Next::kGone;
    return advance(w);
  }

  Next advance(Waiting& w) {
    if (w.phase == Phase::kLinger || w.phase == Phase::kWrite) return Next::kKeep;
    if (w.phase == Phase::kBody) return w.conn->Pending().size() >= w.framing.length ? dispatch(w) : Next::kKeep;
    if (w.idle) {
      // Blank lines before a request are allowed between requests.
      while (w.conn->Pending().starts_with("\r\n")) w.conn->Consume(2);
      if (w.conn->Pending().empty() || w.conn->Pending() == "\r") return Next::kKeep;
      w.idle = false;
      w.deadline = Clock::now() + limits_.readHeaderTimeout;
    }
    std::string_view pending = w.conn->Pending();
    switch (w.scanner.Scan(pending)) {
      case HeadScanner::State::kMore: return Next::kKeep;
      case HeadScanner::State::kRefused: return malformed(w, w.scanner.RefusalStatus());
      case HeadScanner::State::kComplete: break;
    }
    auto request = ParseHead(pending.substr(0, w.scanner.HeadBytes()), limits_.head);
    if (!request) return malformed(w, 400);
    w.conn->Consume(w.scanner.HeadBytes());
    w.request = std::move(*request);
    w.request.remoteIP = w.conn->RemoteIP();
    w.request.refusal = checkFraming(w.request, w.framing);
    if (!w.request.refusal) {
      try {
        w.request.refusal = handler_.Admit(w.request);
        if (!w.request.refusal && handler_.Trusted(w.request)) w.conn->trusted = true;
      } catch (const std::exception&) {
        w.request.refusal = Refusal{500, "internal error"};
      }
    }
    if (w.request.refusal || w.framing.chunked || w.framing.length == 0 || w.framing.length > limits_.bufferBodyBytes) {
      return dispatch(w);
    }
    w.phase = Phase::kBody;
    w.deadline = Clock::now() + limits_.readBodyTimeout;
    if (w.request.Expects100Continue()) {
      if (!w.conn->WriteNow("HTTP/1.1 100 Continue\r\n\r\n")) return Next::kGone;
      w.continueSent = true;
    }
    return advance(w);
  }

  std::optional<Refusal> checkFraming(const Request& request, Framing& framing) const {
    framing = Framing{};
    if (!limits_.acceptChunked && request.Header("Transfer-Encoding")) {
      return Refusal{411, "a request body must be sent with a Content-Length"};
    }
    auto found = FramingOf(request);
    if (auto* refusal = std::get_if<Refusal>(&found)) return *refusal;
    // Set before the size check, so a request refused with 413 still carries its framing and serve
    // knows that a body may be coming.
    framing = std::get<Framing>(found);
    // A maxBodyBytes of 0 means no limit. A chunked body has no known length yet and is not
    // checked here.
    if (limits_.maxBodyBytes > 0 && !framing.chunked && framing.length > limits_.maxBodyBytes) {
      return Refusal{413, fmt::format("request body is larger than {} bytes", limits_.maxBodyBytes)};
    }
    return std::nullopt;
  }

  Next malformed(Waiting& w, int status) {
    Response r;
    try {
      r = handler_.Malformed(status);
    } catch (const std::exception&) {
      r = plainAnswer(status);
    }
    if (!w.conn->WriteNow(ResponseHead(r, false) + r.body)) return Next::kGone;
    // What follows on the connection is not a request.
    startLinger(w);
    return Next::kKeep;
  }

  void startLinger(Waiting& w) {
    ::shutdown(w.conn->Fd(), SHUT_WR);
    w.phase = Phase::kLinger;
    w.deadline = Clock::now() + kLingerTime;
    w.conn->Consume(w.conn->Pending().size());
  }

  Next dispatch(Waiting& w) {
    Job job{std::move(w.conn), std::move(w.request), w.framing, w.continueSent};
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      spawn = idle_ < jobs_.size() && workers_.size() < limits_.maxWorkers;
    }
    if (!spawn) {
      cv_.notify_one();
      return Next::kGone;
    }
    // Only this thread adds workers, and Run joins them on this thread too.
    std::jthread worker([this] {
      platform::SetThreadName("http-worker");
      workLoop();
    });
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(worker));
    return Next::kGone;
  }

  void workLoop() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      serve(std::move(job));
      {
        std::lock_guard lock(mu_);
        --busy_;
      }
      // A stopping poller waits for the last worker.
      if (stop_.Fired()) wake_.Signal();
    }
  }

  void serve(Job job) {
    Connection& c = *job.conn;
    const Request& request = job.request;
    const bool unread = request.refusal.has_value();
    Body body(request, job.framing, c, Clock::time_point::max(), job.continueSent, unread);
    Response r;
    try {
      r = handler_.Serve(request, body, c);
    } catch (const std::exception&) {
      r = Response{};
      r.status = 500;
      r.body = "internal error\n";
      r.close = true;
    }
    ++c.served;
    if (r.abandon) return;
    if (request.method == "HEAD" && !r.headOnly) {
      // An answer to HEAD describes its body but never carries one.
      r.contentLength = r.body.size();
      r.headOnly = true;
    }
    bool keepAlive = !r.close && !request.WantsClose() && !unread && !stop_.Fired() &&
                     (limits_.maxRequestsPerConnection == 0 || c.served < limits_.maxRequestsPerConnection);
    // A body the handler did not read is read and dropped so the next
    // request can follow; a body the client still withholds is never asked for.
    if (keepAlive && !body.Complete()) {
      if (body.Withheld() || !body.Discard()) keepAlive = false;
    }
    const bool linger = unread ? bodyAnnounced(job.framing) : body.Unfinished();
    const After after = keepAlive ? After::kKeepAlive : linger ? After::kLinger : After::kClose;
    Waiting w{std::move(job.conn), Phase::kWrite, Clock::time_point::max(), false, HeadScanner(limits_.head)};
    if (r.stream) {
      // A file goes out from its worker, as it is read.
      if (!WriteResponse(c, r, keepAlive)) return;
      if (after == After::kClose) {
        ::shutdown(c.Fd(), SHUT_RDWR);
        return;
      }
      w.phase = Phase::kHead;
      w.idle = true;
      w.deadline = Clock::now() + limits_.idleTimeout;
      if (after == After::kLinger) startLinger(w);
    } else {
      w.answer.bytes = ResponseHead(r, keepAlive);
      if (!r.headOnly) w.answer.bytes += r.body;
      w.answer.after = after;
      w.answer.handedOver = Clock::now();
    }
    handBack(std::move(w));
  }

  void handBack(Waiting w) {
    bool taken = handbacks_.With([&](Handbacks& h) {
      if (h.closed) return false;  // closed on the way out
      h.items.push_back(std::move(w));
      return true;
    });
    if (taken) wake_.Signal();
  }

  Listener listener_;
  Handler& handler_;
  const ServerLimits limits_;
  StopSignal stop_;
  Wakeup wake_;  // hands connections back to the poller
  std::atomic<size_t> open_{0};
  Clock::time_point acceptPausedUntil_;  // poller only
  std::list<Waiting> waiting_;           // poller only
  uint64_t accepted_ = 0;                // poller only
  size_t unsent_ = 0;                    // poller only: answer bytes not yet taken

  // Connections the workers give back to the poller: to write their
  // answer, or to wait for the next request.
  struct Handbacks {
    std::vector<Waiting> items;
    bool closed = false;  // the server is ending: what comes back is closed
  };
  Guarded<Handbacks> handbacks_;

  // The work queue; the workers wait on cv_ for a job or the end.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool ending_ = false;
};

Result<std::unique_ptr<Server>> Server::New(Listener listener, Handler& handler, ServerLimits limits) {
  // Impl stays at one heap address, since connections and scanners point into it.
  auto impl = std::make_unique<Impl>(std::move(listener), handler, std::move(limits));
  if (auto opened = impl->Open(); !opened) return opened.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Only signals: Run must have returned before the Server is destroyed, because its thread uses
// impl_.
Server::~Server() { Stop(); }

int Server::Port() const { return impl_->listener().Port(); }
const std::string& Server::Addr() const { return impl_->listener().Addr(); }
void Server::Run() { impl_->Run(); }
void Server::Stop() { impl_->Stop(); }
void Server::Adopt(int fd) { impl_->Adopt(fd); }

}  // namespace halvo::httpserver
