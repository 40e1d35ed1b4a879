// libcurl sessions that keep their connections alive between requests, and
// the pool that lends them out: the one transfer loop of every HTTP client in
// the project (the generated clients' sender and the WebDAV uploads).
//
// A CurlSession is one easy handle driven through a multi handle of its own.
// The multi handle holds the connection cache, so a session keeps its
// kept-alive connections while it waits in the pool for the next request,
// and curl_multi_poll on it can be woken by a cancel. A session is used by
// one thread at a time; the pool is thread-safe.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"

namespace halvo::apiclient {

class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  bool Valid() const { return easy_ != nullptr && multi_ != nullptr; }

  // The easy handle, reset to defaults (connections stay) for a new request.
  CURL* Fresh();

  // The easy handle for a request of the kind `profile` names (any address
  // that stands for one set of options). When the previous request was set
  // up by Kept with the same profile, the handle comes as that request left
  // it, so options that never change between such requests are set once per
  // session rather than once per request; otherwise it is reset and
  // `configure` sets them. The caller sets the per-request options either
  // way. Fresh forgets the profile.
  CURL* Kept(const void* profile, void (*configure)(CURL*));

  // Runs the request set up on the easy handle until it ends. Returns the
  // transfer's curl code, or ctx.Err() as soon as ctx is done: a cancel
  // wakes the wait at once, even when the server sends nothing.
  Result<CURLcode> Perform(const Context& ctx);

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  const void* profile_ = nullptr;  // what Kept last configured the handle for
};

// Idle sessions, handed to one call at a time. A few idle sessions are kept
// (more than the workers of a run), the rest closed.
class SessionPool {
 public:
  // The pool of the WebDAV uploads. Never destroyed: upload tasks that
  // outlive main may still use it.
  static SessionPool& Shared();

  // An idle session, or a new one; nullptr when libcurl cannot make one.
  std::unique_ptr<CurlSession> Take();
  void Give(std::unique_ptr<CurlSession> session);

 private:
  static constexpr size_t kMaxIdle = 16;
  Guarded<std::vector<std::unique_ptr<CurlSession>>> idle_;
};

// A session taken from `pool` for the life of the lease; get() is nullptr
// when libcurl could not make one.
class SessionLease {
 public:
  explicit SessionLease(SessionPool& pool) : pool_(pool), session_(pool.Take()) {}
  ~SessionLease() {
    if (session_) pool_.Give(std::move(session_));
  }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  CurlSession* get() const { return session_.get(); }

 private:
  SessionPool& pool_;
  std::unique_ptr<CurlSession> session_;
};

}  // namespace halvo::apiclient
