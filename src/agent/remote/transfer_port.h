// The port of the device's WebDAV endpoint, as the server check names it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace halvo::remote {

// The port that `text` names: decimal digits only (no sign, blank, host or
// path), of a value from 1 to 65535. Anything else is the error "invalid
// transfer port \"...\" from the device", the text quoted and cut short.
// The upload URL is made from the number, never from the text.
Result<uint16_t> ParseTransferPort(std::string_view text);

}  // namespace halvo::remote
