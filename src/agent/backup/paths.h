// Small path and address helpers of the backup engine.
#pragma once

#include <string>

namespace halvo {

// The client folder path that keys runs, sessions and messages: one trailing
// "/" removed.
std::string TrimOneTrailingSlash(const std::string& path);

// host:port, with the host in brackets when it is an IPv6 literal.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace halvo
