#include "agent/remote/remote.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "agent/remote/stats_group.h"
#include "agent/remote/upload_limiter.h"
#include "agent/remote/webdav_uploader.h"
#include "common/guarded.h"

namespace halvo::remote {

namespace {

constexpr char kWebdav[] = "webdav";

// Freed at exit with the other statics: every upload runs on a thread that
// is joined before then, and the agent itself ends with _Exit.
Guarded<std::optional<RemoteConfig>>& CurrentDefinition() {
  static Guarded<std::optional<RemoteConfig>> current;
  return current;
}

Result<void> CheckWebdavURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Error("out of memory");
  // With flags 0 libcurl adds no default scheme, so a text such as "host/dav" is refused here.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error("invalid webdav url \"" + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("invalid webdav url \"" + url + "\": no scheme");
  }
  // libcurl allocated the scheme text, so it is copied before curl_free; the returns below then
  // have nothing left to release but the handle, which unique_ptr cleans up.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return Error("invalid webdav url \"" + url + "\": scheme must be http or https");
  return Ok();
}

}  // namespace

Result<Remote> NewRemote(const Context& /*ctx*/, const std::string& remoteType, const std::string& remoteURL) {
  if (remoteType != kWebdav) return Error("unsupported remote type \"" + remoteType + "\"");
  if (remoteURL.empty()) return Error("webdav remote \"" + remoteType + "\" needs a url");
  if (auto ok = CheckWebdavURL(remoteURL); !ok) return ok.error();
  RemoteConfig config{remoteType, remoteURL};
  // The shared definition takes a copy, because the return below moves config into the Remote.
  CurrentDefinition().With([&](auto& current) { current = config; });
  return Remote{remoteType, std::move(config)};
}

Result<void> Remote::SyncFile(const Context& ctx, const std::string& srcFilePath, const std::string& dstFilePath,
                              const std::function<void(int64_t)>& onSent) const {
  auto current = CurrentDefinition().With([](const auto& c) { return c; });
  if (!current) return Error("remote \"" + name + "\" not found");
  std::shared_ptr<StatsGroup> stats = StatsGroupFromContext(ctx);
  // A copy outside any group still counts somewhere; nobody reads it.
  StatsGroup uncounted(name);
  return WebDavUploader(current->url, ProcessUploadLimiter())
      .Upload(ctx, srcFilePath, dstFilePath, stats ? *stats : uncounted, onSent);
}

}  // namespace halvo::remote
