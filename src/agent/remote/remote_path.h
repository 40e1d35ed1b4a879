// Paths on a remote: "/"-separated, turned into URL paths segment by segment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::remote {

// The segments of a "/"-separated remote path. Empty and "." segments are
// dropped ("", ".", "/" all name the root); a ".." segment is an error, so
// no path reaches above the remote's root.
Result<std::vector<std::string>> SplitRemotePath(const std::string& path);

// Percent-encodes every byte of `segment` other than the unreserved ones
// (letters, digits, "-", ".", "_", "~"): blanks, "%", "#", "?", "/" and
// non-ASCII bytes all become %XX.
std::string EncodeSegment(std::string_view segment);

// "/" followed by the encoded segments joined with "/"; "/" for none.
std::string EncodePath(const std::vector<std::string>& segments);

}  // namespace halvo::remote
