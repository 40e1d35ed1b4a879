#include "agent/remote/webdav_request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/bounded_text.h"
#include "common/errno_error.h"

namespace halvo::remote {

namespace {

constexpr long kConnectTimeoutMillis = 30000;
// A server that takes nothing and sends nothing for this long is given up
// on (and the upload retried); a slow but moving transfer is never cut.
constexpr long kStallSeconds = 120;
// Large enough that a big file goes out in few, large writes.
constexpr long kUploadBufferSize = 512 * 1024;
// A body below this size is read whole before the request and handed to
// libcurl with it, which sends the head and the body in one write: one
// segment and one wake-up of the server per small file rather than two.
// libcurl puts a body in the head's buffer only below 64 KiB.
constexpr int64_t kInlineBodyMax = 64 * 1024 - 1;

// What one exchange needs in libcurl's callbacks.
struct RequestState {
  const Context* ctx = nullptr;
  const BodySource* body = nullptr;
  const SentCallback* onSent = nullptr;
  UploadLimiter* limiter = nullptr;  // paces the body as libcurl reads it
  int64_t offset = 0;
  // Body bytes written to the connection, as last reported.
  curl_off_t lastDelivered = 0;
  std::optional<Error> bodyError;
  bool bodyErrorTransient = false;
  std::string reason;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  std::string_view line(data, size * count);
  // Each status line (an interim 100 included) replaces the reason.
  if (line.substr(0, 5) == "HTTP/") {
    size_t codeStart = line.find(' ');
    size_t textStart = codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
    std::string_view text = textStart == std::string_view::npos ? std::string_view() : line.substr(textStart + 1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    state->reason.assign(text);
  }
  return size * count;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Tells onSent the body bytes newly written, up to `delivered`.
void ReportDelivered(RequestState& state, curl_off_t delivered) {
  if (delivered <= state.lastDelivered) return;
  if (state.onSent && *state.onSent) (*state.onSent)(delivered - state.lastDelivered);
  state.lastDelivered = delivered;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* state = static_cast<RequestState*>(user);
  if (state->ctx->Done()) return 1;
  ReportDelivered(*state, uploaded);
  return 0;
}

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  const BodySource& body = *state->body;
  int64_t remaining = body.size - state->offset;
  if (remaining <= 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(size * count)));
  if (state->limiter) {
    // Waits here, inside libcurl's loop, until the limit lets these bytes
    // go; a cancel ends the wait and the transfer (see Run).
    auto allowed = state->limiter->Draw(*state->ctx, static_cast<int64_t>(want));
    if (!allowed) return CURL_READFUNC_ABORT;
    want = static_cast<size_t>(*allowed);
  }
  ssize_t got;
  do {
    got = ::pread(body.fd, buffer, want, state->offset);
    // The file is opened non-blocking (see webdav_uploader.cc). A regular
    // file's reads ignore that, but some file systems (FUSE) may not: then
    // the flag goes and the read is made again, waiting.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int flags = ::fcntl(body.fd, F_GETFL);
      if (flags < 0 || (flags & O_NONBLOCK) == 0 || ::fcntl(body.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) break;
      errno = EINTR;
    }
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    state->bodyError = ErrnoError("read " + body.path, errno);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    state->bodyError = Error("read " + body.path + ": file changed size during upload");
    state->bodyErrorTransient = true;
    return CURL_READFUNC_ABORT;
  }
  state->offset += got;
  return static_cast<size_t>(got);
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<RequestState*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > state->body->size) return CURL_SEEKFUNC_CANTSEEK;
  state->offset = offset;
  return CURL_SEEKFUNC_OK;
}

bool TransientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// What libcurl counts as sent is what it wrote to the socket. Left to
// itself the system's send buffer grows to megabytes, and a file that fits
// would seem sent at once however slow the link: the progress, the speed
// and the time left would all be wrong. An eighth of a megabyte (which the
// system doubles) per upload still keeps a local network's link full.
constexpr int kSendBufferBytes = 128 * 1024;

int LimitSendBuffer(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int bytes = kSendBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  return CURL_SOCKOPT_OK;
}

// Options that are the same for every exchange; a pooled session keeps them
// from one upload to the next (CurlSession::Kept).
void ConfigureInvariant(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMillis);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, LimitSendBuffer);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "halvo-client-backup");
}

// An empty Expect saves the 100-continue round trip before every body. Made
// once and never freed: kept sessions point at it between uploads.
curl_slist* NoExpectHeader() {
  static curl_slist* const list = curl_slist_append(nullptr, "Expect:");
  return list;
}

void ConfigurePut(CURL* easy) {
  ConfigureInvariant(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, NoExpectHeader());
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, SeekBody);
}

// A PUT whose body goes with the request (see kInlineBodyMax): libcurl sends
// it as a POST's fields under the PUT method, without a content type.
curl_slist* InlineBodyHeaders() {
  static curl_slist* const list = curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Content-Type:");
  return list;
}

void ConfigureInlinePut(CURL* easy) {
  ConfigureInvariant(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, InlineBodyHeaders());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
}

void ConfigureMkcol(CURL* easy) {
  ConfigureInvariant(easy);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "MKCOL");
}

// Their addresses name the two kinds of kept configuration.
constexpr char kPutProfile[] = "PUT";
constexpr char kInlinePutProfile[] = "PUT inline";
constexpr char kMkcolProfile[] = "MKCOL";

// The options that point at this exchange's own state.
void ConfigureRequest(CURL* easy, const std::string& url, RequestState& state) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
}

bool Canceled(const Error& e) { return e.Is(Error::Kind::kCanceled) || e.Is(Error::Kind::kDeadlineExceeded); }

// Performs the request set up on `easy` and sorts the outcome.
Exchange Run(const Context& ctx, CurlSession& session, CURL* easy, const char* method, const std::string& url,
             RequestState& state) {
  Exchange out;
  auto code = session.Perform(ctx);
  // The kept handle outlives `state`; libcurl writes the buffer on its own.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (!code) {
    // A cancel is reported as the context's own error, unchanged.
    out.error = Canceled(code.error()) ? code.error() : code.error().Wrap(std::string(method) + " " + url);
    return out;
  }
  if (*code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    out.error = ctx.Err();
    return out;
  }
  if (state.bodyError) {
    out.error = *state.bodyError;
    out.transient = state.bodyErrorTransient;
    return out;
  }
  if (*code != CURLE_OK) {
    std::string detail = state.errorBuffer[0] != '\0' ? state.errorBuffer : curl_easy_strerror(*code);
    out.transient = TransientCurlError(*code);
    out.error = Error(std::string(method) + " " + BoundedText(url) + ": " + detail,
                      out.transient ? Error::Kind::kUnreachable : Error::Kind::kGeneric);
    return out;
  }
  // An answer came: the server took everything that was sent.
  curl_off_t uploaded = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK) ReportDelivered(state, uploaded);
  HttpAnswer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = state.reason;
  out.answer = std::move(answer);
  return out;
}

}  // namespace

std::string HttpAnswer::StatusText() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

namespace {

// Reads the whole body into `out`; the error is the exchange's own, as a
// read during the request would give it.
std::optional<Exchange> ReadWhole(const BodySource& body, std::string& out) {
  out.resize(static_cast<size_t>(body.size));
  RequestState reader;
  reader.body = &body;
  while (reader.offset < body.size) {
    const size_t want = static_cast<size_t>(body.size - reader.offset);
    size_t got = ReadBody(out.data() + reader.offset, 1, want, &reader);
    if (got == CURL_READFUNC_ABORT) {
      Exchange failed;
      failed.error = *reader.bodyError;
      failed.transient = reader.bodyErrorTransient;
      return failed;
    }
  }
  return std::nullopt;
}

Exchange SendInlinePut(const Context& ctx, CurlSession& session, const std::string& url, const BodySource& body,
                       const SentCallback& onSent) {
  // One buffer per upload thread, no larger than an inline body.
  thread_local std::string content;
  if (auto failed = ReadWhole(body, content)) return std::move(*failed);
  if (body.limiter) {
    if (auto allowed = body.limiter->DrawAll(ctx, body.size); !allowed) {
      Exchange canceled;
      canceled.error = allowed.error();
      return canceled;
    }
  }
  RequestState state;
  state.ctx = &ctx;
  state.body = &body;
  state.onSent = &onSent;
  CURL* easy = session.Kept(kInlinePutProfile, ConfigureInlinePut);
  ConfigureRequest(easy, url, state);
  // The size first: with it set, libcurl takes the fields as bytes, not as a
  // C string.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content.data());
  Exchange out = Run(ctx, session, easy, "PUT", url, state);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);  // the buffer is reused
  return out;
}

}  // namespace

Exchange SendPut(const Context& ctx, CurlSession& session, const std::string& url, const BodySource& body,
                 const SentCallback& onSent) {
  // Under a limit, a body larger than one draw is streamed, so that it goes
  // out at the rate rather than in one burst after a wait.
  const bool inline_ = body.size <= kInlineBodyMax && (!body.limiter || body.size <= body.limiter->LargestDraw());
  if (inline_) return SendInlinePut(ctx, session, url, body, onSent);
  RequestState state;
  state.ctx = &ctx;
  state.body = &body;
  state.onSent = &onSent;
  state.limiter = body.limiter;
  CURL* easy = session.Kept(kPutProfile, ConfigurePut);
  ConfigureRequest(easy, url, state);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
  curl_easy_setopt(easy, CURLOPT_READDATA, &state);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &state);
  return Run(ctx, session, easy, "PUT", url, state);
}

Exchange SendMkcol(const Context& ctx, CurlSession& session, const std::string& url) {
  RequestState state;
  state.ctx = &ctx;
  CURL* easy = session.Kept(kMkcolProfile, ConfigureMkcol);
  ConfigureRequest(easy, url, state);
  return Run(ctx, session, easy, "MKCOL", url, state);
}

}  // namespace halvo::remote
