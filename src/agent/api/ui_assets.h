// The status page's static files, embedded at build time, and the layer
// that serves them at /ui/ beside the API. The files hold no data and need
// no key: the page asks the API for everything, with the key it was given.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "agent/api/request_context.h"
#include "common/result.h"

namespace halvo::api {

struct EncodedUIAsset {
  std::string_view name;         // "index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::span<const std::string_view> pieces;  // base64 of the gzip-compressed file
};

// Written by halvo-embed-ui-assets.
extern const std::span<const EncodedUIAsset> encodedUIAssets;

struct UIAsset {
  std::string contentType;
  std::string body;
};

// Name to decoded file; decoded once, on first use.
const Result<std::map<std::string, UIAsset>>& UIAssets();
Result<std::map<std::string, UIAsset>> DecodeUIAssets(std::span<const EncodedUIAsset> encoded);

inline constexpr const char* kUIPath = "/ui/";

// Answers GET and HEAD of basePath + "/ui" (a redirect to "/ui/"), of
// "/ui/" (index.html) and of "/ui/<name>"; other methods there are 405 and
// unknown names 404. Every answer forbids framing and limits the page to
// its own origin. Any other path goes on to `next`.
MiddlewareFunc UIAssetsMiddleware(std::string basePath = "");

// True for the paths of the page's files under basePath: "/ui", "/ui/" and
// "/ui/<name>" of an embedded file.
bool IsUIAssetPath(const std::string& path, const std::string& basePath = "");

}  // namespace halvo::api
