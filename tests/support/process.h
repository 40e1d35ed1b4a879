// Runs a program to completion, capturing its exit status and both output
// streams.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace halvo::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally (killed, or not started)
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the deadline
};

// An environment value that removes the variable instead of setting it.
inline constexpr const char* kUnset = "\x01unset";

// The NUL-ended pointer array that exec and spawn take; `texts` must outlive it.
std::vector<char*> Pointers(std::vector<std::string>& texts);

// This process's environment with `env` laid over it ("NAME=value" texts).
std::vector<std::string> OverlaidEnvironment(const std::map<std::string, std::string>& env);

// Runs argv[0] (a path) with `env` laid over this process's environment,
// in `workdir` when given. A child still running at `timeout` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& workdir = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `program` with `args` (argv[1...]) and exactly the environment `env`.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace halvo::testing
