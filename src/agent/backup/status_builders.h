// The steps that build one record of the status listing. Each captures its
// argument when made and applies it when called; a builder given no record
// starts from an empty one.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "agent/backup/run_sessions.h"
#include "agent/runtime/config_store.h"
#include "common/result.h"
#include "device/proxy/records.h"
#include "records/folder_backup.h"

namespace halvo {

// A step of the status listing's record building.
using FolderBackupBuilder = std::function<Result<FolderBackup>(std::optional<FolderBackup>)>;

// Applies the builders in order, each to the result of the one before,
// starting from none; the first error ends the build.
Result<FolderBackup> BuildBackupProperties(const std::vector<FolderBackupBuilder>& builders);

FolderBackupBuilder WithExistingBackup(FolderBackup record);
// Fills `session` from the run's property map; no map, no session member.
FolderBackupBuilder WithBackupSession(BackupSession session);
FolderBackupBuilder WithRemoteBackup(proxy::FolderBackup deviceRecord);
FolderBackupBuilder WithBackupSettings(BackupSettings settings);

}  // namespace halvo
