// Small path and address helpers of the backup engine.
#pragma once

#include <string>

#include "common/result.h"

namespace halvo {

// The client folder path that keys runs, sessions and messages: one trailing
// "/" removed.
std::string TrimOneTrailingSlash(const std::string& path);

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
