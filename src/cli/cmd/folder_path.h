// The client folder a command is given, as people type it: "Documents",
// "./photos/", "~/x" after the shell expanded it. The agent takes absolute
// paths only, so a relative one is taken from the current directory here,
// and every path is cleaned, as the agent cleans it, before it is sent.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace halvo::cli {

// `path` made absolute against the current directory (when it is relative)
// and cleaned lexically: no link is followed, "x/.." is dropped whatever x
// is. Fails only when the current directory cannot be found.
Result<std::string> AbsoluteFolderPath(const std::string& path);

// The warnings for adding `folder` (clean, absolute) beside the `configured`
// folders: one for each configured folder that holds it or that it holds,
//   "warning: /a/b is inside /a, which is backed up too: its files will be sent twice"
// in the order of `configured`. A folder is not inside itself.
std::vector<std::string> NestedFolderWarnings(const std::string& folder, const std::vector<std::string>& configured);

}  // namespace halvo::cli
