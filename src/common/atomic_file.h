// Whole-file reads, and whole-file writes that never leave a half-written
// file in place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

enum class IfFileExists {
  kReplace,  // the new content replaces it; its permission bits are kept
  kKeep,     // it stays as it is, and the write succeeds without writing
};

// Writes `content` to a temporary file beside `path` ("<path>.tmp-XXXXXX"),
// syncs it, moves it into place and syncs the folder, so that readers see
// the old content or the new one, never a part. A new file gets mode 0600.
// On failure the temporary file is removed and `path` is unchanged. A kill
// during the write leaves the temporary behind; callers that own the folder
// remove such leftovers when they start. Not synchronized: callers
// serialize writes to one path.
Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                 IfFileExists ifExists = IfFileExists::kReplace);

// Hands each piece of a content to the file being written.
using ContentSink = std::function<void(std::string_view piece)>;

// The same for a content made piece by piece by `produce`, so that a large
// one is never held whole; after a failed write the remaining pieces are
// dropped and the failure is returned.
Result<void> WriteFileAtomically(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                                 IfFileExists ifExists = IfFileExists::kReplace);

// Reads a whole file; kNotFound when it does not exist.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace halvo
