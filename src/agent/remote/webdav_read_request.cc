#include "agent/remote/webdav_read_request.h"

#include <curl/curl.h>

#include "common/bounded_text.h"

namespace halvo::remote {

namespace {

constexpr long kReadConnectTimeoutMillis = 30000;
// A server that sends nothing for this long is given up on; a slow but
// moving answer is never cut.
constexpr long kReadStallSeconds = 120;

constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop>"
    "</D:propfind>\n";

struct ReadState {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  std::optional<Error> sinkError;
  bool bodyStarted = false;
  std::string reason;
  std::optional<std::string> lastModified;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

size_t OnReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ReadState*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    size_t codeStart = line.find(' ');
    size_t textStart = codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
    state->reason.assign(textStart == std::string_view::npos ? std::string_view() : Trimmed(line.substr(textStart + 1)));
    state->lastModified.reset();
  } else if (StartsWithNoCase(line, "last-modified:")) {
    state->lastModified = std::string(Trimmed(line.substr(14)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ReadState*>(user);
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return size * count;
  state->bodyStarted = true;
  if (auto r = (*state->sink)(std::string_view(data, size * count)); !r) {
    state->sinkError = r.error();
    return 0;  // aborts the transfer
  }
  return size * count;
}

bool TransientReadError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

bool ReadCanceled(const Error& e) { return e.Is(Error::Kind::kCanceled) || e.Is(Error::Kind::kDeadlineExceeded); }

// Options that are the same for every read; a pooled session keeps them
// from one read to the next (CurlSession::Kept).
void ConfigureReadInvariant(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnReadHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kReadConnectTimeoutMillis);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kReadStallSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "halvo-client-backup");
  // The body as it was stored: a compressed answer would be decoded, and
  // the check is of the stored bytes.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

// The options that point at this exchange's own state.
CURL* Prepare(CurlSession& session, const void* profile, void (*configure)(CURL*), const std::string& url,
              ReadState& state) {
  CURL* easy = session.Kept(profile, configure);
  state.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  return easy;
}

ReadExchange Run(const Context& ctx, CurlSession& session, CURL* easy, const char* method, const std::string& url,
                 ReadState& state) {
  ReadExchange out;
  auto code = session.Perform(ctx);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  out.bodyStarted = state.bodyStarted;
  if (!code) {
    out.error = ReadCanceled(code.error()) ? code.error() : code.error().Wrap(std::string(method) + " " + BoundedText(url));
    return out;
  }
  if (state.sinkError) {
    out.error = *state.sinkError;
    return out;
  }
  if (*code != CURLE_OK) {
    std::string detail = state.errorBuffer[0] != '\0' ? state.errorBuffer : curl_easy_strerror(*code);
    out.error = Error(std::string(method) + " " + BoundedText(url) + ": " + detail);
    out.transient = TransientReadError(*code);
    return out;
  }
  HttpAnswer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = state.reason;
  out.answer = std::move(answer);
  out.lastModified = state.lastModified;
  return out;
}

// Made once and never freed, as a handle may point at it between requests.
curl_slist* PropfindHeaders(const char* depth) {
  static curl_slist* const depth0 = curl_slist_append(
      curl_slist_append(curl_slist_append(nullptr, "Depth: 0"), "Content-Type: application/xml; charset=utf-8"),
      "Expect:");
  static curl_slist* const depth1 = curl_slist_append(
      curl_slist_append(curl_slist_append(nullptr, "Depth: 1"), "Content-Type: application/xml; charset=utf-8"),
      "Expect:");
  return std::string_view(depth) == "0" ? depth0 : depth1;
}

void ConfigurePropfind0(CURL* easy) {
  ConfigureReadInvariant(easy);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PROPFIND");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, PropfindHeaders("0"));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sizeof kPropfindBody - 1));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kPropfindBody);
}

void ConfigurePropfind1(CURL* easy) {
  ConfigurePropfind0(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, PropfindHeaders("1"));
}

void ConfigureGet(CURL* easy) {
  ConfigureReadInvariant(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
}

// Their addresses name the kinds of kept configuration.
constexpr char kPropfind0Profile[] = "PROPFIND 0";
constexpr char kPropfind1Profile[] = "PROPFIND 1";
constexpr char kGetProfile[] = "GET";

}  // namespace

ReadExchange SendPropfind(const Context& ctx, CurlSession& session, const std::string& url, const char* depth,
                          const BodySink& sink) {
  ReadState state;
  state.sink = &sink;
  const bool zero = std::string_view(depth) == "0";
  CURL* easy = Prepare(session, zero ? kPropfind0Profile : kPropfind1Profile,
                       zero ? ConfigurePropfind0 : ConfigurePropfind1, url, state);
  return Run(ctx, session, easy, "PROPFIND", url, state);
}

ReadExchange SendGet(const Context& ctx, CurlSession& session, const std::string& url, const BodySink& sink) {
  ReadState state;
  state.sink = &sink;
  CURL* easy = Prepare(session, kGetProfile, ConfigureGet, url, state);
  return Run(ctx, session, easy, "GET", url, state);
}

}  // namespace halvo::remote
