#include "apiclient/curl_session.h"

#include <chrono>
#include <mutex>
#include <stop_token>

namespace halvo::apiclient {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The longest a wait for socket activity lasts before the loop looks again;
// a cancel does not wait for it, it wakes the poll.
constexpr int kPollMillis = 1000;

}  // namespace

CurlSession::CurlSession() {
  InitCurlOnce();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

CurlSession::~CurlSession() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

CURL* CurlSession::Fresh() {
  curl_easy_reset(easy_);
  profile_ = nullptr;
  return easy_;
}

CURL* CurlSession::Kept(const void* profile, void (*configure)(CURL*)) {
  if (profile_ == profile && profile != nullptr) return easy_;
  curl_easy_reset(easy_);
  configure(easy_);
  profile_ = profile;
  return easy_;
}

Result<CURLcode> CurlSession::Perform(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return Error(curl_multi_strerror(mc));
  }
  std::optional<CURLcode> result;
  std::optional<Error> failure;
  {
    CURLM* multi = multi_;
    std::stop_callback wake(ctx.Token(), [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (!ctx.Done()) {
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        failure = Error(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result = msg->data.result;
      }
      if (result || running == 0) break;
      if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
        failure = Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  // Removing an unfinished transfer closes its connection, which is what a
  // cancelled call wants: the server sees the request end.
  curl_multi_remove_handle(multi_, easy_);
  if (result) return *result;
  if (failure) return *failure;
  if (ctx.Done()) return ctx.Err();
  return Error("transfer ended without a result");
}

SessionPool& SessionPool::Shared() {
  static auto* pool = new SessionPool();
  return *pool;
}

std::unique_ptr<CurlSession> SessionPool::Take() {
  auto session = idle_.With([](auto& idle) -> std::unique_ptr<CurlSession> {
    if (idle.empty()) return nullptr;
    auto s = std::move(idle.back());
    idle.pop_back();
    return s;
  });
  if (session) return session;
  session = std::make_unique<CurlSession>();
  if (!session->Valid()) return nullptr;
  return session;
}

void SessionPool::Give(std::unique_ptr<CurlSession> session) {
  // A session over the limit is closed outside the lock.
  session = idle_.With([&](auto& idle) -> std::unique_ptr<CurlSession> {
    if (idle.size() >= kMaxIdle) return std::move(session);
    idle.push_back(std::move(session));
    return nullptr;
  });
}

}  // namespace halvo::apiclient
