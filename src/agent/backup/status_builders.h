// The steps that build one record of the status listing. Each captures its
// argument when made and applies it when called; a builder given no record
// starts from an empty one.
#pragma once

#include <vector>

#include "agent/backup/backup_service.h"

namespace halvo {

// Applies the builders in order, each to the result of the one before,
// starting from none; the first error ends the build.
Result<FolderBackup> BuildBackupProperties(const std::vector<FolderBackupBuilder>& builders);

FolderBackupBuilder WithExistingBackup(FolderBackup record);
// Fills `session` from the run's property map; no map, no session member.
FolderBackupBuilder WithBackupSession(BackupSession session);
FolderBackupBuilder WithRemoteBackup(proxy::FolderBackup deviceRecord);
FolderBackupBuilder WithBackupSettings(BackupSettings settings);

}  // namespace halvo
