// The times of a stat record, whose members each system spells its own way
// (st_mtim on Linux, st_mtimespec on macOS).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace halvo::platform {

// When the file's content was last modified.
struct timespec ModifiedAt(const struct stat& st);
// When the file's status (content, owner, mode, links) last changed.
struct timespec ChangedAt(const struct stat& st);

// The same in nanoseconds since the epoch.
inline int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
inline int64_t ModifiedNs(const struct stat& st) { return Nanoseconds(ModifiedAt(st)); }
inline int64_t ChangedNs(const struct stat& st) { return Nanoseconds(ChangedAt(st)); }

}  // namespace halvo::platform
