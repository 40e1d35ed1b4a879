// Restore: the device's copy of a folder, or of a part of it, brought into
// a target folder, each file at its path relative to the folder.
//
// Each file is streamed into a temporary beside its place and checked
// against the XXH64 the agent last sent for it, where the last scan has one:
// a file whose content differs is kept as NAME.mismatch and reported, one
// that matches (or that the scan does not know) is renamed into place. Its
// modification time is the local file's of that scan when the content is the
// one it had, else the device's. Reads only on the device.
#pragma once

#include <string>
#include <vector>

#include "agent/backup/hash_cache.h"
#include "agent/copy/device_copy.h"
#include "agent/copy/job_report.h"
#include "agent/copy/restore_target.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::copy {

struct RestoreInputs {
  DeviceCopy copy;
  const HashCache* lastScan = nullptr;  // loaded, outside a scan; may be empty
  std::vector<std::string> subPath;     // RestoreSubPath; empty for the whole folder
  std::string target;                   // checked by CheckRestoreTarget
  // The backed-up folder's path relative to the target, when the folder
  // lies inside it: nothing is written there.
  std::string folderInsideTarget;
  int readers = 4;
};

Result<void> RestoreCopy(const Context& ctx, const RestoreInputs& in, JobReport& report);

}  // namespace halvo::copy
