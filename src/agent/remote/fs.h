// File system handles: a local directory, or a directory on a remote.
//
// A handle is a plain value. A remote handle holds the remote's definition
// as it was when the handle was opened.
#pragma once

#include <string>
#include <vector>

#include "agent/remote/remote_registry.h"
#include "common/result.h"

namespace halvo::remote {

class Fs {
 public:
  static Fs Local(std::string dir);
  static Fs Remote(RemoteConfig config, std::vector<std::string> dirSegments);

  bool IsLocal() const { return local_; }
  // Local: the directory path as given.
  const std::string& LocalDir() const { return localDir_; }
  // Remote: its definition and the directory's segments below its root.
  const RemoteConfig& RemoteDefinition() const { return config_; }
  const std::vector<std::string>& DirSegments() const { return segments_; }

  // "webdav:/a/b" (or "webdav:/" for the root) for a remote; the local path.
  std::string String() const;

 private:
  bool local_ = true;
  std::string localDir_;
  RemoteConfig config_;
  std::vector<std::string> segments_;
};

// Opens "name:path" as a directory of the remote `name`; anything else as a
// local directory. A location counts as remote when it has a ":" with a non-empty
// part before it that holds no "/": "webdav:/a/b", "webdav:." and "webdav:"
// are remote, "/tmp/a:b" and "./x:y" are local. An unknown remote name is an
// error. Local directories are not checked here; a copy reports a missing
// file when it opens it.
Result<Fs> OpenFs(const std::string& location);

// Opens `dir` as a local directory, whatever characters it holds.
Fs OpenLocalFs(const std::string& dir);

}  // namespace halvo::remote
