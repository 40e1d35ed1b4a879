// An HTTP/1.1 server over one Listener.
//
// One poller thread owns every connection that waits for bytes or whose
// answer is going out: new and kept-alive connections, heads arriving a
// piece at a time, small bodies that are read whole before any handler
// runs, answers the peer has not taken yet, and refused requests whose
// bodies are drained before the close. It reads and writes only what a
// socket takes now, so slow, idle or non-reading clients hold a descriptor
// and a bounded buffer, never a thread. A connection goes to a worker only
// when its request head (and its buffered body) is complete; the worker
// runs the handler and hands the answer back to the poller to write. Only
// a streamed answer (Response::stream, a file) is written by its worker.
//
// The limits:
//   - the head must arrive within readHeaderTimeout of its first byte (of
//     the accept, on a new connection): a total, not per read;
//   - the head is at most HeadLimits long and has at most its fields (431);
//     an HTTP/1.1 head without exactly one Host field is refused (400);
//   - a kept-alive connection with no new request is closed after
//     idleTimeout;
//   - a body longer than maxBodyBytes is refused by its Content-Length
//     (413); chunked bodies are refused (411) unless acceptChunked;
//   - a body of at most bufferBodyBytes is read by the poller, within
//     readBodyTimeout of the head;
//   - an answer's peer must take some of it within IoLimits::ioTimeout of
//     each wait; the answers not yet taken hold at most maxUnsentBytes in
//     all: past it the connection whose answer waits longest is closed
//     (an answer that alone is past it is not: it holds no one else's room);
//   - at most maxWorkers requests are served at once (threads start when
//     needed); at most maxConnections are open. At the limit a new
//     connection takes the place of the oldest one that no trusted request
//     came on (Handler::Trusted); only when every open connection is
//     trusted or busy does the server stop accepting.
//
// Stop wakes every wait at once: waiting connections are closed, handlers'
// reads fail, answers in flight get IoLimits::writeGraceAfterStop to go out;
// Run then returns once every worker has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/result.h"
#include "httpserver/body.h"
#include "httpserver/connection.h"
#include "httpserver/listener.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace halvo::httpserver {

struct ServerLimits {
  HeadLimits head;
  IoLimits io;
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds readBodyTimeout{30000};  // for bodies the poller reads
  size_t maxBodyBytes = 0;                           // 0: no limit
  size_t bufferBodyBytes = 0;                        // read by the poller up to this length
  bool acceptChunked = true;
  size_t maxWorkers = 16;
  size_t maxConnections = 4096;
  size_t maxUnsentBytes = 64 << 20;
  size_t maxRequestsPerConnection = 0;  // 0: no limit
};

// What a server calls. Admit and Trusted run on the poller thread and must
// not block; Serve runs on the workers, many at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called when the head is complete and its framing is sound, before any
  // of the body is read. A refusal is answered by Serve with the body left
  // unread (request.refusal set), and the connection closes.
  virtual std::optional<Refusal> Admit(const Request&) { return std::nullopt; }
  // Called after Admit let the request in: true when it shows the caller's
  // credentials, which keeps its connection open when the server is full.
  virtual bool Trusted(const Request&) { return false; }
  virtual Response Serve(const Request& request, Body& body, Connection& connection) = 0;
  // The answer to a head that could not be read (400, 414, 431); the
  // connection closes after it.
  virtual Response Malformed(int status);
};

class Server {
 public:
  // `handler` must outlive the server.
  static Result<std::unique_ptr<Server>> New(Listener listener, Handler& handler, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  const std::string& Addr() const;

  // Serves until Stop; returns when every connection is closed and every
  // worker has finished.
  void Run();
  // May be called from any thread, also before Run; idempotent.
  void Stop();
  // Serves a connection made elsewhere (one end of a socket pair), as if it
  // had been accepted; takes ownership of `fd`. Any thread.
  void Adopt(int fd);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::httpserver
