/*
 * Joins the caller's description and strerror's text for the given number into one Error.
 */
#include "common/errno_error.h"

#include <cstring>
#include <string>

namespace halvo {

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace halvo
