// The HTTP sender over libcurl.
//
// No overall time limit: only the request's context bounds a call, and
// cancelling it aborts the call at once (the transfer loop waits in
// curl_multi_poll, which a stop callback wakes), also while the server has
// accepted the connection and never answers. Connections are kept alive and
// reused by later calls. Redirects are not followed: a 3xx answer is returned
// as it is.
//
// A request's body is read in place and let go (req.body left empty) once it
// is all sent and the final answer has begun, so that a very large request
// and its very large answer are not held at once. An answer that announces
// its length is read into one allocation of that length.
//
// Thread-safe: each call takes a session of its own from the sender's pool of
// idle ones (each keeps its own connection cache, so sequential calls reuse a
// connection) and puts it back when done.
#pragma once

#include <memory>
#include <vector>

#include "apiclient/http.h"
#include "apiclient/curl_session.h"

namespace halvo::apiclient {

class CurlDoer : public HttpRequestDoer {
 public:
  // Answers with a larger body are an error of the call.
  static constexpr size_t kMaxBodyBytes = size_t{256} << 20;

  explicit CurlDoer(size_t maxBodyBytes = kMaxBodyBytes);
  ~CurlDoer() override;
  CurlDoer(const CurlDoer&) = delete;
  CurlDoer& operator=(const CurlDoer&) = delete;

  Result<HttpResponse> Do(HttpRequest& req) override;

 private:
  const size_t maxBodyBytes_;
  SessionPool sessions_;
};

// The process-wide sender, shared by every client that was given none. Never
// destroyed, so calls still running at exit do not meet a dead object.
std::shared_ptr<HttpRequestDoer> DefaultHttpClient();

}  // namespace halvo::apiclient
