/*
 * Joins the stage names with commas, putting one before every name but the first, so none trails.
 */
#include "agent/events/catalogue.h"

#include "records/folder_backup.h"

namespace halvo {

std::string StageNamesExample() {
  std::string names;
  for (auto stage :
       {FolderBackupSessionStage::kScan, FolderBackupSessionStage::kServerCheck, FolderBackupSessionStage::kTransfer}) {
    if (!names.empty()) names += ',';
    names += StageName(stage);
  }
  return names;
}

}  // namespace halvo
