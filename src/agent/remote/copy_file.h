// Copying one file between file system handles.
#pragma once

#include <string>

#include "agent/remote/fs.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

// Copies the file `srcName` of `srcFs` to `dstName` in `dstFs`. Supported:
// a local source and a WebDAV destination; the destination's missing
// directories are created as the server needs. Uses the engine options of
// `ctx` and counts in its statistics group, if any. A cancelled `ctx` ends
// the copy at once with ctx.Err(). Thread-safe.
Result<void> CopyFile(const Context& ctx, const Fs& dstFs, const Fs& srcFs, const std::string& dstName,
                      const std::string& srcName);

}  // namespace halvo::remote
