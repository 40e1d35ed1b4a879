// A folder's inventories as the device backup API carries them, keyed by the
// file's path relative to the folder, and the device's transfer list. They
// can hold a million entries, so they are the scan's compact maps (see
// TextMap), which the run fills and moves, never copies.
#pragma once

#include <string>

#include "common/inventory.h"

namespace halvo::proxy {

// Relative path -> size in bytes.
using FileSizeMap = halvo::FileSizeMap;
// Relative path -> XXH64 as 16 lowercase hex digits.
using FileHashMap = halvo::FileHashMap;
// Relative path -> destination path in the device's WebDAV tree.
using FileTransferList = TextMap<std::string>;

}  // namespace halvo::proxy
