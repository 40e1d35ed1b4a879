// The standard reason phrases of HTTP status codes, for the server that
// writes status lines and for the client that names the answers it got.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace halvo {

// "Not Found" for 404, or "" for a code without a standard text.
std::string_view StatusText(int code);

// The phrase a status line carries: StatusText, or "Client Error" / "Server
// Error" for a code without one.
std::string_view ReasonPhrase(int code);

}  // namespace halvo
