// The body of a backup request (preparation or server check), decoded with
// its two inventory maps as sorted lists. The maps of a big folder never
// exist as JSON values, which cost several times their text.
#pragma once

#include <string_view>

#include "common/result.h"
#include "device_folder_backup.h"
#include "stored_folder.h"

namespace halvo::device_sim {

struct BackupRequest {
  // Every member but the two maps, which are left unset.
  DeviceFolderBackup record;
  ClientSizes sizes;    // client_folder_file_sizes, sorted, each path once
  ClientHashes hashes;  // client_folder_file_hashes, likewise
};

// A body that does not decode fails with the decoder's own text, the same
// as a decode of the whole body into a DeviceFolderBackup gives.
Result<BackupRequest> DecodeBackupRequest(std::string_view body);

}  // namespace halvo::device_sim
