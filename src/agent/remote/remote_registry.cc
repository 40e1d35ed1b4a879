/*
 * Keeps named WebDAV definitions in one guarded map for the whole process. CreateRemote finishes
 * its checks before it touches the map, so a refused call changes nothing. FindRemote hands out a
 * copy made under the guard, so a later CreateRemote cannot change what a caller already holds.
 * When two threads define the same name, the later store wins.
 */
#include "agent/remote/remote_registry.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "common/guarded.h"

namespace halvo::remote {

namespace {

using Registry = std::map<std::string, RemoteConfig>;

// Never destroyed: upload tasks that outlive main may still look remotes up.
Guarded<Registry>& Remotes() {
  // C++ runs the initialiser of a local static once, even when several threads make the first call
  // together.
  static auto* remotes = new Guarded<Registry>();
  return *remotes;
}

bool ValidName(const std::string& name) {
  // The name is the part before ":" in a file system location, so it can hold
  // neither ":" nor a path separator.
  return !name.empty() && name.find_first_of(":/\\") == std::string::npos;
}

Result<void> CheckWebdavURL(const std::string& url) {
  // The deleter frees the URL handle on every return below, including the error ones.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Error("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error("invalid webdav url \"" + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("invalid webdav url \"" + url + "\": no scheme");
  }
  // The text belongs to libcurl's allocator, so it is copied first and then released with
  // curl_free, ahead of the scheme check that may return.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return Error("invalid webdav url \"" + url + "\": scheme must be http or https");
  return Ok();
}

}  // namespace

Result<RemoteConfig> CreateRemote(const std::string& name, const std::string& type,
                                  const std::map<std::string, std::string>& params) {
  if (!ValidName(name)) return Error("invalid remote name \"" + name + "\"");
  if (type != "webdav") return Error("unsupported remote type \"" + type + "\"");
  for (const auto& [key, value] : params) {
    if (key != "url") return Error("unsupported webdav parameter \"" + key + "\"");
  }
  auto url = params.find("url");
  // A "url" key with an empty value is treated like a missing one and gets the same message.
  if (url == params.end() || url->second.empty()) return Error("webdav remote \"" + name + "\" needs a url");
  if (auto ok = CheckWebdavURL(url->second); !ok) return ok.error();

  RemoteConfig config{name, type, params};
  Remotes().With([&](Registry& r) { r[name] = config; });
  return config;
}

Result<RemoteConfig> FindRemote(const std::string& name) {
  // The return type is spelled out because std::nullopt and a RemoteConfig would not deduce to one
  // type.
  auto found = Remotes().With([&](const Registry& r) -> std::optional<RemoteConfig> {
    auto it = r.find(name);
    if (it == r.end()) return std::nullopt;
    return it->second;
  });
  if (!found) return Error("remote \"" + name + "\" not found");
  return *found;
}

}  // namespace halvo::remote
