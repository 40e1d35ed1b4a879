// A small WebDAV server on a loopback port, for tests of uploads.
//
// It speaks HTTP/1.1 with kept-alive connections and knows PUT, MKCOL and
// HEAD, keeping files and collections in memory. Like real servers it
// refuses a PUT or MKCOL into a missing collection (409 by default, or the
// status set with SetMissingParentStatus) and answers 405 to a MKCOL of an
// existing one. It records every request with the number of the connection
// it came on, and when body bytes arrived. Faults: a hook may answer any request with a status of its
// choice or drop the connection, and PUTs can be held after their headers
// (body unread, no answer) until released. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/wakeup.h"

namespace halvo::testing {

class FakeWebdavServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent, percent-encoded
    std::string path;    // decoded
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // Answers a request instead of the server: a status to send, kDrop to
  // close the connection without an answer, or 0 to let the server handle it.
  static constexpr int kDrop = -1;
  using Fault = std::function<int(const Request&)>;

  FakeWebdavServer();
  ~FakeWebdavServer();
  FakeWebdavServer(const FakeWebdavServer&) = delete;
  FakeWebdavServer& operator=(const FakeWebdavServer&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetFault(Fault fault);
  void SetMissingParentStatus(int status);
  void AddCollection(const std::string& path);

  // While on, every PUT waits after its headers until ReleaseHeld() or the
  // server stops.
  void HoldPuts(bool on);
  void ReleaseHeld();
  // Waits up to `timeout` until at least `count` PUTs are held.
  bool WaitForHeld(int count, std::chrono::milliseconds timeout);
  int Held() const;

  // After each read from a connection that brought body bytes: when, and how
  // many body bytes of all requests had arrived by then.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    int64_t bodyBytes = 0;
  };
  std::vector<Arrival> Arrivals() const;
  int64_t BodyBytes() const;

  std::optional<std::string> File(const std::string& path) const;
  bool HasCollection(const std::string& path) const;
  std::vector<Request> Requests() const;
  int Connections() const;

 private:
  void AcceptLoop(std::stop_token st);
  void Serve(std::stop_token st, int fd, int connection);
  void NoteBodyBytes(int64_t n);
  // The answer's status for a request whose body has been read.
  int Handle(const Request& req, const std::string& body, std::string* extraHeaders);
  bool WaitWhileHeld(std::stop_token st);

  int listenFd_ = -1;
  Wakeup wake_;  // ends the accept loop
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Fault fault_;
  int missingParentStatus_ = 409;
  bool holdPuts_ = false;
  int held_ = 0;
  uint64_t releases_ = 0;
  std::map<std::string, std::string> files_;
  std::map<std::string, time_t> modified_;
  std::set<std::string> collections_{"/"};
  std::vector<Request> requests_;
  std::vector<Arrival> arrivals_;
  int64_t bodyBytes_ = 0;
  int connections_ = 0;
  std::vector<int> openFds_;
  std::vector<std::jthread> workers_;

  std::jthread acceptThread_;  // last: stopped first
};

}  // namespace halvo::testing
