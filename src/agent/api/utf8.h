// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
#pragma once

#include <string_view>

namespace halvo::api {

bool IsValidUTF8(std::string_view s);

}  // namespace halvo::api
