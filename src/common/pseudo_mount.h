// Directories where one of the kernel's own file systems is mounted (see
// platform/file_system_kind.h): a walk of "/" or of a folder holding such a
// mount point leaves it out instead of walking the kernel's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The type name of the pseudo file system mounted on the directory `name`
// of the open directory `dirFd`, or nothing. Only a mount point (a device
// other than its parent's) is looked at more closely, so for an ordinary
// directory this costs two status calls and opens nothing. Links are never
// followed.
std::optional<std::string> PseudoFileSystemMountedAt(int dirFd, std::string_view name);

// "the proc file system"; the portable build, which cannot name the type,
// says "a pseudo file system".
std::string PseudoFileSystemText(const std::string& type);

}  // namespace halvo
