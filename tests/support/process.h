// Runs a program to completion with the given arguments and environment
// additions, capturing its exit status and both output streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace halvo::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `env` entries are set (or, with an empty optional-like value "\x01unset", removed)
// on top of the current environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& workdir = "");

inline constexpr const char* kUnset = "\x01unset";

}  // namespace halvo::testing
