// The times of a stat record, whose members each system spells its own way
// (st_mtim on Linux, st_mtimespec on macOS). Nanoseconds since the epoch.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace halvo::platform {

// When the file's content was last modified.
int64_t ModifiedNs(const struct stat& st);
// When the file's status (content, owner, mode, links) last changed.
int64_t ChangedNs(const struct stat& st);

}  // namespace halvo::platform
