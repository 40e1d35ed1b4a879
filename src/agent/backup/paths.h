// Small path and address helpers of the backup engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// The client folder path that keys runs, sessions, caches and messages: its
// clean form (CleanPath), so every spelling of a folder ("/a/b/", "/a//b",
// "/a/x/../b") is the one folder /a/b.
std::string FolderKey(const std::string& path);

// `path` below the clean folder `folder` ("a/b.txt"), when it lies strictly
// inside it; nothing otherwise. /a/bc is not inside /a/b, and everything
// but "/" itself is inside "/".
std::optional<std::string_view> PathBelow(const std::string& folder, std::string_view path);

// The path of a file of the folder: `relativePath` below `folderPath`, with
// one "/" between them (none when the folder is empty or ends in "/").
std::string FileOfFolder(const std::string& folderPath, const std::string& relativePath);

// host:port, with the host in brackets when it is an IPv6 literal.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Refuses a file of the folder whose way from the folder passes through a
// symbolic link: a folder of the scan may have been replaced by a link since.
// The error names the file's path, as a failed open would.
Result<void> NoLinkOnTheWay(const std::string& folderPath, const std::string& relativePath);

}  // namespace halvo
