// The one way a failed system call becomes an Error. Header-only, so that
// the platform seams below the common library use it too.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// "what: <strerror(err)>", e.g. ErrnoError("open " + path, errno) gives
// "open /a/b: No such file or directory". Pass errno before anything else
// can change it.
inline Error ErrnoError(std::string_view what, int err, Error::Kind kind = Error::Kind::kGeneric) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), kind);
}

// The system's text alone ("Permission denied"), for callers that put the
// context in front themselves.
inline Error ErrnoError(int err, Error::Kind kind = Error::Kind::kGeneric) {
  return Error(std::strerror(err), kind);
}

}  // namespace halvo
