// The text of `backups list`: one block of label/value lines per folder
// backup, meant for a TabWriter with the listing settings so that every label
// ends in the same column.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/tabwriter.h"
#include "records/folder_backup.h"

namespace halvo::cli {

// Minimum width 0, tab width 0, padding 3, blanks, right-aligned cells.
inline constexpr TabWriterSettings kListingSettings{0, 0, 3, ' ', true};

// Tab-separated listing lines; each folder backup starts and ends with an
// empty line (which ends its block of columns). Absent members print as the
// empty text. `now` is the reference for the relative times.
std::string ListingText(const std::vector<FolderBackup>& backups, std::chrono::system_clock::time_point now);

}  // namespace halvo::cli
