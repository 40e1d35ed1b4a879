// The answer of a PROPFIND (a DAV multistatus document), read as it arrives.
//
// Only what a listing needs is taken from each response element: its href,
// whether it is a collection, its getcontentlength and getlastmodified, from
// the propstat elements whose status is 200 (or that have none). Element
// names are matched by their local name, whatever prefix the server gives the
// DAV namespace. Each response is handed on as soon as it ends, and only the
// bytes of the token under way are kept, so an answer of a million entries
// needs no more memory than one of ten. Not thread-safe: one parser per
// answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo::remote {

struct DavEntry {
  std::string href;  // as sent (still percent-encoded), entities decoded
  bool collection = false;
  std::optional<int64_t> size;
  std::optional<int64_t> lastModified;  // seconds since the Unix epoch
};

class MultistatusParser {
 public:
  // Called with each response; an error it returns ends the parse with it.
  using Visit = std::function<Result<void>(DavEntry&)>;

  // A token (a tag, a text) longer than this is not from a listing.
  static constexpr size_t kMaxToken = 64 * 1024;

  explicit MultistatusParser(Visit visit) : visit_(std::move(visit)) {}

  // The next bytes of the document, cut anywhere.
  Result<void> Feed(std::string_view data);
  // The document has ended: an error when it ended inside a token or a
  // response element.
  Result<void> Finish();

 private:
  Result<void> Token(std::string_view token);
  Result<void> Start(std::string_view name, bool selfClosing);
  Result<void> End(std::string_view name);

  Visit visit_;
  std::string pending_;  // the unfinished token
  bool inResponse_ = false;
  bool inPropstat_ = false;
  int depthInResponse_ = 0;
  DavEntry entry_;
  // What the propstat under way holds, taken when its status is a success.
  DavEntry props_;
  std::string status_;
  // The element whose text is being read, and that text.
  enum class Capture { kNone, kHref, kStatus, kLength, kModified } capture_ = Capture::kNone;
  std::string text_;
};

// Percent-decodes an href and drops a leading "scheme://authority": the
// path it names. An error for a bad escape.
Result<std::string> HrefPath(std::string_view href);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace halvo::remote
