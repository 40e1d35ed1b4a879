// The one way a failed system call becomes an Error.
#pragma once

#include <string_view>

#include "common/result.h"

namespace halvo {

// "what: <strerror(err)>", e.g. ErrnoError("open " + path, errno) gives
// "open /a/b: No such file or directory". Pass errno before anything else
// can change it.
Error ErrnoError(std::string_view what, int err);

}  // namespace halvo
