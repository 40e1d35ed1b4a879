// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// Decodes padded standard base64. Line breaks (\r, \n) are skipped; any other
// byte outside the alphabet, a missing or misplaced "=" is an error
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

std::string Base64Encode(std::string_view bytes);

}  // namespace halvo
