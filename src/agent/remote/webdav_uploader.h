// Uploading single local files to one WebDAV server.
//
// The file is streamed from disk with one PUT, without first asking the
// server what it holds. When the server refuses it for a missing parent
// (409, or 404 from some servers), the parent collections are created with
// MKCOL, parents first, and the PUT is sent once more. A 500 (nginx's answer)
// is treated the same way, except when every parent is known to be in place:
// then it is the server's error. Transient failures (no connection, a reset,
// a timeout, most 5xx answers) are retried with a short growing pause; 4xx
// answers and local read errors are final. A local path that names a
// symbolic link is refused (ELOOP), not followed. Connections are kept alive
// between uploads through the shared session pool.
//
// A WebDavUploader is a plain value; Upload may be called from many threads
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/remote/stats_group.h"
#include "agent/remote/upload_limiter.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

class WebDavUploader {
 public:
  // `baseURL`: the server's URL (http or https); the remote paths of the
  // uploads lie below its path, which is never created. `limiter`, when
  // set, paces every body byte sent (shared with other uploads).
  explicit WebDavUploader(std::string baseURL, std::shared_ptr<UploadLimiter> limiter = nullptr);

  // Uploads the local file `localPath` to `remotePath`, a "/"-separated path
  // below the base URL ending in the file's name ("/Backup/a/b.txt"; one
  // without any "/" names a file at the root). Empty and "." segments are
  // dropped; ".." is refused. Counts in `stats` every byte sent, and tells
  // `onSent` (when set) how far into the file the PUT under way has come
  // each time more of it went out; a PUT made again starts from 0. A
  // cancelled `ctx` ends the upload at once with ctx.Err().
  Result<void> Upload(const Context& ctx, const std::string& localPath, const std::string& remotePath,
                      StatsGroup& stats, const std::function<void(int64_t)>& onSent = {}) const;

 private:
  std::string baseURL_;  // without a trailing "/"
  std::shared_ptr<UploadLimiter> limiter_;
};

}  // namespace halvo::remote
