// The scan's two inventories, keyed by a file's path relative to its folder
// ("a/b.txt" for /Users/u/Docs/a/b.txt in /Users/u/Docs).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace halvo {

// Relative path to size in bytes.
using FileSizeMap = std::unordered_map<std::string, int64_t>;
// Relative path to XXH64 digest as 16 lowercase hexadecimal digits.
using FileHashMap = std::unordered_map<std::string, std::string>;

}  // namespace halvo
