// Whole-file replacement that never leaves a half-written file in place.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace halvo::device_sim {

// Writes `content` to a temporary file beside `path`, syncs it and renames it
// over `path`. On failure the temporary file is removed and `path` keeps its
// old content. Not synchronized: callers serialize writes to one path.
Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; kNotFound when it does not exist.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace halvo::device_sim
