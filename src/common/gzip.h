// gzip streams (RFC 1952) over zlib, for the embedded API document and for
// compressed responses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// zlib's compression levels: its default, and its smallest output.
constexpr int kGzipDefaultLevel = -1;
constexpr int kGzipBestLevel = 9;

// Compresses `bytes` into one gzip member.
Result<std::string> GzipBytes(std::string_view bytes, int level = kGzipDefaultLevel);

// Reads one gzip member to its end. A truncated stream, a bad checksum or
// bytes after the member are errors, as is output beyond `maxOutput` bytes.
Result<std::string> GunzipBytes(std::string_view bytes, size_t maxOutput = 64 << 20);

}  // namespace halvo
