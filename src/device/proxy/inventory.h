// A folder's inventories as the device backup API carries them, keyed by the
// file's path relative to the folder. They can hold a million entries, so
// they are hash maps that the run fills and moves, never copies.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace halvo::proxy {

// Relative path -> size in bytes.
using FileSizeMap = std::unordered_map<std::string, int64_t>;
// Relative path -> XXH64 as 16 lowercase hex digits.
using FileHashMap = std::unordered_map<std::string, std::string>;
// Relative path -> destination path in the device's WebDAV tree.
using FileTransferList = std::unordered_map<std::string, std::string>;

}  // namespace halvo::proxy
