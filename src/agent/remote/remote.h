// The agent's WebDAV remote: defined at run time, used to copy single files.
//
// The definition is process-wide, one for the name "webdav": NewRemote
// replaces it, and every copy uses the definition current when the copy
// starts. Runs that overlap share it; the last defined endpoint wins. It is
// held in memory only. Remote is a plain value; NewRemote and SyncFile may be
// called from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

struct RemoteConfig {
  std::string type;  // "webdav"
  std::string url;
};

struct Remote {
  std::string name;     // the remote's name, "webdav"
  RemoteConfig config;  // the definition NewRemote made; kept and not used further

  // Copies the local file `srcFilePath` to `dstFilePath`, a "/"-separated
  // path on the remote ending in the file's name (see WebDavUploader), at
  // the current definition's URL. Counts in the statistics group of `ctx`,
  // if any, draws its bytes from the process's upload limiter
  // (UseUploadLimiter), if any, and tells `onSent` how far into the file the
  // PUT under way has come (see WebDavUploader::Upload). A cancelled `ctx`
  // gives ctx.Err().
  Result<void> SyncFile(const Context& ctx, const std::string& srcFilePath, const std::string& dstFilePath,
                        const std::function<void(int64_t)>& onSent = {}) const;
};

// Defines (or replaces) the remote named `remoteType`, of that type, with the
// URL `remoteURL`. Only "webdav" with an http or https URL is supported;
// anything else is an error and leaves the current definition unchanged.
Result<Remote> NewRemote(const Context& ctx, const std::string& remoteType, const std::string& remoteURL);

}  // namespace halvo::remote
