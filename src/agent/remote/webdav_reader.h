// Reading a copy back from one WebDAV server: every file below a
// collection, and the content of one file.
//
// The listing walks the tree with PROPFIND of depth 1, a few collections at
// a time, and parses each answer as it arrives: it holds one answer's token,
// a batch of files for the visitor and the collections still to visit,
// never the whole listing. Every name
// the server answers must be a direct member of the collection asked for;
// an href elsewhere (another folder, "..", a name with "/") ends the walk
// with an error, so nothing below can be led outside the copy. Transient
// failures (no connection, a reset, most 5xx answers) are tried again with
// the uploader's pauses, as long as no part of the answer was used.
//
// A WebDavReader is a plain value; its calls may run on many threads at
// once. A cancelled context ends a call at once with ctx.Err().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

struct RemoteFile {
  // Below the walked collection, its segments joined by "/"; each segment
  // is non-empty and neither "." nor "..". Empty when the walked root is
  // itself a file.
  std::string path;
  int64_t size = 0;  // 0 when the server gives none
  std::optional<int64_t> lastModified;  // seconds since the Unix epoch
};

class WebDavReader {
 public:
  // `baseURL`: the server's URL (http or https), without a path.
  explicit WebDavReader(std::string baseURL);

  // Calls `visit` with every file below the collection `root` (a
  // "/"-separated path; ".." refused), in no defined order, from the walk's
  // threads but one call at a time. A missing root is an error of kind
  // kNotFound; an error `visit` returns ends the walk.
  Result<void> Walk(const Context& ctx, const std::string& root,
                    const std::function<Result<void>(const RemoteFile&)>& visit) const;

  // GETs the file `root`/`path` and hands its content to `sink` as it
  // arrives. The Last-Modified of the answer, if any, comes back. A sink
  // given some of the content is not called again on a retry: the read
  // fails instead.
  Result<std::optional<int64_t>> Read(const Context& ctx, const std::string& root, const std::string& path,
                                      const std::function<Result<void>(std::string_view)>& sink) const;

 private:
  // Collections listed at once.
  static constexpr int kListers = 4;
  using FileBatch = std::function<Result<void>(const std::vector<RemoteFile>&)>;
  // Lists the collection `below` the root: its files to `files` in batches,
  // its collections to `collection`.
  Result<void> listOne(const Context& ctx, const std::vector<std::string>& rootSegments,
                       const std::vector<std::string>& below, const FileBatch& files,
                       const std::function<void(std::vector<std::string>)>& collection) const;

  std::string baseURL_;  // without a trailing "/"
};

// A server's URL from a host and port, the host in brackets when it is an
// IPv6 literal.
std::string ServerURL(const std::string& host, uint16_t port);

}  // namespace halvo::remote
