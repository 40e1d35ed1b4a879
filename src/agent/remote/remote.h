// The agent's WebDAV remote: created at run time, used to copy single files.
//
// The engine's remote definition is process-wide and keyed by name, so runs
// that overlap share it and every copy uses the definition created last.
// Remote is a plain value; SyncFile may be called from many threads at once.
#pragma once

#include <string>

#include "agent/remote/remote_registry.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

struct Remote {
  std::string name;     // the engine's name of the remote
  RemoteConfig config;  // the engine's answer to the creation

  // Copies the local file `srcFilePath` to `dstFilePath`, a "/"-separated
  // path on the remote ending in the file's name. Any step's error is
  // returned unchanged; a cancelled `ctx` gives ctx.Err().
  Result<void> SyncFile(const Context& ctx, const std::string& srcFilePath, const std::string& dstFilePath) const;
};

// Creates (or replaces) the remote named `remoteType`, of that type, with
// the single parameter url = `remoteURL`.
Result<Remote> NewRemote(const Context& ctx, const std::string& remoteType, const std::string& remoteURL);

// The directory part of a "/"-separated path: everything before the last
// "/", or "." when there is none.
std::string RemoteDir(const std::string& path);
// The last element of a "/"-separated path: everything after the last "/".
std::string RemoteBase(const std::string& path);

}  // namespace halvo::remote
