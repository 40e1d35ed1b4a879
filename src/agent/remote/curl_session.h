// libcurl sessions that keep their connections alive between requests.
//
// A CurlSession is one easy handle driven through a multi handle of its own.
// The multi handle holds the connection cache, so a session keeps its
// kept-alive connections while it waits in the pool for the next request.
// A session is used by one thread at a time; the pool is thread-safe.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"

namespace halvo::remote {

class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  bool Valid() const { return easy_ != nullptr && multi_ != nullptr; }

  // The easy handle, reset to defaults (connections stay) for a new request.
  CURL* Fresh();

  // Runs the request set up on the easy handle until it ends. Returns the
  // transfer's curl code, or ctx.Err() as soon as ctx is done: a cancel
  // wakes the wait at once, even when the server sends nothing.
  Result<CURLcode> Perform(const Context& ctx);

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

// Idle sessions, handed to one upload at a time. A few idle sessions are kept
// (more than the upload workers of a run), the rest closed.
class SessionPool {
 public:
  static SessionPool& Instance();

  // An idle session, or a new one; nullptr when libcurl cannot make one.
  std::unique_ptr<CurlSession> Take();
  void Give(std::unique_ptr<CurlSession> session);

 private:
  static constexpr size_t kMaxIdle = 16;
  Guarded<std::vector<std::unique_ptr<CurlSession>>> idle_;
};

// A session taken from the pool for the life of the lease.
class SessionLease {
 public:
  SessionLease() : session_(SessionPool::Instance().Take()) {}
  ~SessionLease() {
    if (session_) SessionPool::Instance().Give(std::move(session_));
  }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  CurlSession* get() const { return session_.get(); }

 private:
  std::unique_ptr<CurlSession> session_;
};

}  // namespace halvo::remote
