// Uploading one local file to a WebDAV server.
//
// The file is streamed from disk with one PUT. When the server refuses it
// for a missing parent (409, or 404 from some servers), the parent
// collections are created with MKCOL, parents first, and the PUT is sent
// once more. A 500 (nginx's answer) is treated the same way, except that the
// PUT is sent again only when a collection really was missing. Transient failures (no connection, a reset, a timeout, most
// 5xx answers) are retried with a short growing pause; 4xx answers and local
// read errors are final. A local path that names a symbolic link is refused
// (ELOOP), not followed. Connections are kept alive between uploads through
// the session pool. Safe to call from many threads at once.
#pragma once

#include <string>
#include <vector>

#include "agent/remote/engine_options.h"
#include "agent/remote/webdav_request.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

struct UploadTarget {
  std::string baseURL;  // the remote's URL without a trailing "/"
  std::vector<std::string> dirSegments;
  std::string name;

  // The file's URL, each segment percent-encoded.
  std::string FileURL() const;
  // The URLs of the collections on the way, parents first, each ending in "/".
  std::vector<std::string> CollectionURLs() const;
};

enum class UploadOutcome {
  kUploaded,
  kUnchanged,  // the destination already held the file (only when checked)
};

// Uploads `localPath` to `target` under `options`. A cancelled `ctx` ends the
// upload at once with ctx.Err(). `onSent` learns of body bytes as they go.
Result<UploadOutcome> UploadFile(const Context& ctx, const UploadTarget& target, const std::string& localPath,
                                 const EngineOptions& options, const SentCallback& onSent);

}  // namespace halvo::remote
