#include "apiclient/curl_doer.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/bounded_text.h"

namespace halvo::apiclient {

namespace {

// What one transfer collects through the callbacks.
struct Transfer {
  CURL* easy = nullptr;
  size_t maxBodyBytes = 0;
  HttpResponse resp;
  std::string reason;
  bool tooLarge = false;
  bool bodyStarted = false;
  // The request body, read from here by ReadBody. A server check's body can
  // be a hundred megabytes, and so can its answer: the body is let go once
  // it is all sent and the final answer has begun, when libcurl can no
  // longer need it again (it rewinds only to resend a request that got no
  // answer), so the two never take memory at once.
  std::string* requestBody = nullptr;
  size_t requestSent = 0;
  bool finalAnswer = false;
  bool requestBodyGone = false;
};

void LetGoOfSentBody(Transfer& t) {
  if (t.requestBodyGone || !t.finalAnswer || t.requestSent < t.requestBody->size()) return;
  std::string().swap(*t.requestBody);
  t.requestBodyGone = true;
}

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->requestBodyGone) return 0;
  const std::string& body = *t->requestBody;
  size_t n = std::min(size * count, body.size() - t->requestSent);
  std::memcpy(buffer, body.data() + t->requestSent, n);
  t->requestSent += n;
  LetGoOfSentBody(*t);
  return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->requestBodyGone || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->requestBody->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->requestSent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool HasHeader(const Headers& headers, const char* name) {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name) == 0) return true;
  }
  return false;
}

// A body sent as it is, with its length announced, is read into one
// allocation of that length rather than one that doubles as it fills (which
// at its last step holds the old and the new copy at once).
void ReserveAnnouncedLength(Transfer& t) {
  if (HasHeader(t.resp.headers, "Content-Encoding")) return;  // decoded, of another length
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
  if (static_cast<uint64_t>(length) > t.maxBodyBytes) return;
  t.resp.body.reserve(static_cast<size_t>(length));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    ReserveAnnouncedLength(*t);
  }
  if (t->resp.body.size() + len > t->maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // anything but len aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// Called once per header line, status lines included. An interim answer
// (100 Continue) starts over with the next status line.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return len;
  if (line.substr(0, 5) == "HTTP/") {
    t->resp.headers.clear();
    t->reason.clear();
    size_t codeStart = line.find(' ');
    // An interim answer (1xx) is followed by more of the upload.
    if (codeStart != std::string_view::npos && codeStart + 1 < line.size() && line[codeStart + 1] != '1') {
      t->finalAnswer = true;
      if (t->requestBody) LetGoOfSentBody(*t);
    }
    if (codeStart != std::string_view::npos) {
      std::string_view rest = line.substr(codeStart + 1);
      size_t reasonStart = rest.find(' ');
      if (reasonStart != std::string_view::npos) t->reason = BoundedText(Trim(rest.substr(reasonStart + 1)));
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->resp.headers.empty()) {
      t->resp.headers.back().second += ' ';
      t->resp.headers.back().second += Trim(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

// "Post \"http://h/backup\": " as the start of every error of a call.
std::string ErrorPrefix(const HttpRequest& req) {
  std::string method = req.method;
  for (size_t i = 0; i < method.size(); ++i) {
    char& c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The URL can carry a path the device named.
  return method + " " + QuotedText(req.url) + ": ";
}

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool SendsBody(const HttpRequest& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

void SetMethodAndBody(CURL* easy, HttpRequest& req, Transfer& transfer) {
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (SendsBody(req)) {
    transfer.requestBody = &req.body;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void SetHeaders(HeaderList& list, const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    list.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise wait for "100 Continue" before larger bodies and
  // invent a form Content-Type for bodies that have none.
  if (!req.Header("Expect")) list.Add("Expect:");
  if (SendsBody(req) && !req.Header("Content-Type")) list.Add("Content-Type:");
}

}  // namespace

CurlDoer::CurlDoer(size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

CurlDoer::~CurlDoer() = default;

Result<HttpResponse> CurlDoer::Do(HttpRequest& req) {
  std::string prefix = ErrorPrefix(req);
  if (req.ctx.Done()) return Error(prefix + req.ctx.Err().text(), req.ctx.Err().kind());
  Transfer transfer;
  transfer.maxBodyBytes = req.maxAnswerBytes == 0 ? maxBodyBytes_ : std::min(req.maxAnswerBytes, maxBodyBytes_);
  char errorText[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  SessionLease lease(sessions_);
  if (lease.get() == nullptr) return Error(prefix + "cannot create a transfer handle");
  CURL* easy = lease.get()->Fresh();
  transfer.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // Compressed answers are decoded on the way in.
  if (!req.Header("Accept-Encoding")) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  SetMethodAndBody(easy, req, transfer);
  SetHeaders(headers, req);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  auto performed = lease.get()->Perform(req.ctx);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (!performed) {
    const Error& e = performed.error();
    const bool canceled = e.Is(Error::Kind::kCanceled) || e.Is(Error::Kind::kDeadlineExceeded);
    if (canceled) return Error(prefix + e.text(), e.kind());
    return Error(prefix + e.text());
  }
  const CURLcode result = *performed;
  if (transfer.tooLarge) {
    return Error(prefix + "answer body larger than " + std::to_string(transfer.maxBodyBytes) + " bytes");
  }
  if (result != CURLE_OK) return Error(prefix + (errorText[0] ? errorText : curl_easy_strerror(result)));
  transfer.resp.statusCode = static_cast<int>(code);
  transfer.resp.status = StatusLine(transfer.resp.statusCode, transfer.reason);
  return std::move(transfer.resp);
}

std::shared_ptr<HttpRequestDoer> DefaultHttpClient() {
  static auto* shared = new std::shared_ptr<HttpRequestDoer>(std::make_shared<CurlDoer>());
  return *shared;
}

}  // namespace halvo::apiclient
