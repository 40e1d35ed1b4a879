// Which kind of file system a directory lies on. The kernel's own file
// systems (proc, sysfs, devtmpfs, devpts, cgroup, securityfs, debugfs,
// tracefs and the like) hold no user files, only views of the running
// system that change all the time and can be very large: the scan and the
// watcher never go into them. Linux tells the kind by the file system's
// magic number; other systems by the type name their statfs gives, or, in
// the portable build, by a file system that reports no storage at all.
//
// Thread-safe: every call asks the system about its own descriptor.
#pragma once

#include <optional>
#include <string>

namespace halvo::platform {

// The type name of the pseudo file system ("proc", "sysfs") that the open
// directory `dirFd` lies on, or nothing when it lies on one that stores
// files, or the system cannot tell.
std::optional<std::string> PseudoFileSystemOf(int dirFd);

}  // namespace halvo::platform
