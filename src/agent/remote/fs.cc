/*
 * Turns a location text into a handle and a handle back into text. OpenFs tells local from remote
 * by the text alone, then stores a copy of the remote's definition in the handle, so redefining
 * the remote later does not alter handles already open.
 */
#include "agent/remote/fs.h"

#include "agent/remote/remote_path.h"

namespace halvo::remote {

Fs Fs::Local(std::string dir) {
  Fs fs;
  fs.local_ = true;
  fs.localDir_ = std::move(dir);
  return fs;
}

Fs Fs::Remote(RemoteConfig config, std::vector<std::string> dirSegments) {
  Fs fs;
  fs.local_ = false;
  fs.config_ = std::move(config);
  fs.segments_ = std::move(dirSegments);
  return fs;
}

std::string Fs::String() const {
  if (local_) return localDir_;
  std::string out = config_.name + ":";
  if (segments_.empty()) return out + "/";
  for (const auto& s : segments_) out += "/" + s;
  return out;
}

Result<Fs> OpenFs(const std::string& location) {
  size_t colon = location.find(':');
  // Without a "/", find returns npos, which is never below colon, so "webdav:" is remote. In
  // "./x:y" the "/" at 1 precedes the colon at 3, so it is local.
  if (colon == std::string::npos || colon == 0 || location.find('/') < colon) return OpenLocalFs(location);
  auto config = FindRemote(location.substr(0, colon));
  if (!config) return config.error();
  auto segments = SplitRemotePath(location.substr(colon + 1));
  if (!segments) return segments.error();
  return Fs::Remote(std::move(*config), std::move(*segments));
}

Fs OpenLocalFs(const std::string& dir) { return Fs::Local(dir); }

}  // namespace halvo::remote
