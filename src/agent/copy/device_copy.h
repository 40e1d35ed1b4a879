// Where a folder's copy lies on the device: the WebDAV endpoint (the
// device's host, the port of the last successful server check) and the
// device path of the folder's record (the listing's "Backup Folder"), below
// which each file sits at its relative path.
#pragma once

#include <string>

namespace halvo::copy {

struct DeviceCopy {
  std::string serverURL;   // "http://host:port"
  std::string devicePath;  // "/Backups/c1/home/user/Documents"
};

}  // namespace halvo::copy
