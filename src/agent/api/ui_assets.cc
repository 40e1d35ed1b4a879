#include "agent/api/ui_assets.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/gzip.h"

namespace halvo::api {

namespace {

void securityHeaders(httpserver::Response& r) {
  r.headers.Set("Content-Security-Policy", "default-src 'self'");
  r.headers.Set("X-Frame-Options", "DENY");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("Cache-Control", "no-cache");
}

HandlerResult text(RequestContext& c, int status, const std::string& body) {
  c.response.status = status;
  c.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.response.body = body;
  c.responded = true;
  securityHeaders(c.response);
  return std::nullopt;
}

HandlerResult serveAsset(RequestContext& c, const std::string& name) {
  const auto& assets = UIAssets();
  if (!assets) return text(c, 500, assets.error().text() + "\n");
  auto it = assets->find(name);
  if (it == assets->end()) return text(c, 404, "Not Found\n");
  c.response.status = 200;
  c.response.headers.Set("Content-Type", it->second.contentType);
  c.response.body = c.method == "HEAD" ? "" : it->second.body;
  c.responded = true;
  securityHeaders(c.response);
  return std::nullopt;
}

}  // namespace

Result<std::map<std::string, UIAsset>> DecodeUIAssets(std::span<const EncodedUIAsset> encoded) {
  std::map<std::string, UIAsset> out;
  for (const auto& asset : encoded) {
    std::string joined;
    // The pieces are joined before decoding, so a piece may end in the middle of a four-character
    // base64 group.
    for (auto piece : asset.pieces) joined.append(piece);
    auto zipped = Base64Decode(joined);
    // The first file that fails ends the decoding with its name in the error; no partial map is
    // returned.
    if (!zipped) return Error(fmt::format("status page file {}: {}", asset.name, zipped.error().text()));
    auto bytes = GunzipBytes(*zipped);
    if (!bytes) return Error(fmt::format("status page file {}: {}", asset.name, bytes.error().text()));
    out.emplace(std::string(asset.name), UIAsset{std::string(asset.contentType), std::move(*bytes)});
  }
  return out;
}

const Result<std::map<std::string, UIAsset>>& UIAssets() {
  // A local static is initialised once, and threads that arrive meanwhile wait for it. An error is
  // kept as well and not retried.
  static const Result<std::map<std::string, UIAsset>> assets = DecodeUIAssets(encodedUIAssets);
  return assets;
}

bool IsUIAssetPath(const std::string& path, const std::string& basePath) {
  const std::string root = basePath + "/ui";
  if (path == root || path == root + "/") return true;
  if (!path.starts_with(root + "/")) return false;
  const auto& assets = UIAssets();
  return assets && assets->count(path.substr(root.size() + 1)) > 0;
}

MiddlewareFunc UIAssetsMiddleware(std::string basePath) {
  return [basePath = std::move(basePath)](HandlerFunc next) -> HandlerFunc {
    return [basePath, next = std::move(next)](RequestContext& c) -> HandlerResult {
      const std::string root = basePath + "/ui";
      // A refused request goes on to be answered with its refusal.
      if (c.transportError || (c.path != root && !c.path.starts_with(root + "/"))) return next(c);
      if (c.method != "GET" && c.method != "HEAD") {
        c.response.headers.Set("Allow", "GET, HEAD");
        return text(c, 405, "Method Not Allowed\n");
      }
      if (c.path == root) {
        c.response.headers.Set("Location", root + "/");
        return text(c, 301, "Moved Permanently\n");
      }
      std::string name = c.path.substr(root.size() + 1);
      if (name.empty()) name = "index.html";
      // Only the embedded names exist; nothing is looked up on disk.
      if (name.find('/') != std::string::npos) return text(c, 404, "Not Found\n");
      return serveAsset(c, name);
    };
  };
}

}  // namespace halvo::api
