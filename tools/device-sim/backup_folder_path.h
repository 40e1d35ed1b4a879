// Where the device keeps a client folder's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::device_sim {

// The device path answered for a folder backup: the requested destination,
// then the client ID, then the client folder path ("/Backup" for client c1
// and folder /Users/u/Docs gives "/Backup/c1/Users/u/Docs"), so two clients
// or two folders never share files. A request that already names such a path
// (the path answered before, or any destination that already ends in the
// client and folder) gets it back unchanged, never a deeper one. Refused
// (with the reason): a destination, client ID or folder path that could
// leave the storage tree, an empty client ID or folder path.
Result<std::string> BackupFolderPathFor(std::string_view requested, std::string_view clientId,
                                        std::string_view clientFolderPath, std::string_view answeredBefore);

// A client ID is one path element: non-empty, no "/", nothing SplitDevicePath refuses.
Result<void> CheckClientId(std::string_view clientId);

}  // namespace halvo::device_sim
