// The scan's two inventories, keyed by a file's path relative to its folder
// ("a/b.txt" for /Users/u/Docs/a/b.txt in /Users/u/Docs). They hold an entry
// per file of the folder, a million and more, so they are compact maps
// (see TextMap) that a run fills and moves, never copies.
#pragma once

#include <cstdint>
#include <string>

#include "common/text_map.h"

namespace halvo {

// Relative path to size in bytes.
using FileSizeMap = TextMap<int64_t>;
// Relative path to XXH64 digest as 16 lowercase hexadecimal digits.
using FileHashMap = TextMap<std::string>;

}  // namespace halvo
