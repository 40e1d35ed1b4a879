// `limit set VALUE`, `limit show` and `limit off`: the upload limit that all
// of the agent's uploads share. VALUE is a rate ("2M"), "off", or a
// timetable ("08:00,2M 18:00,off"); its words may also come unquoted.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/output_format.h"
#include "records/upload_limit.h"

namespace halvo::cli {

void AddLimitCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group);

// Sends `value` (nullopt: only reads the limit) and prints what the agent
// answers: the limit, the rate in force and the current rate, or with -o
// json the answer as sent.
Result<void> RunLimit(CommandEnv& env, const std::optional<std::string>& value, const OutputFlag& output);

// The text form: "Upload limit:", "In force:" and "Current rate:" lines.
std::string UploadLimitText(const UploadLimit& limit);

// The words of `limit set`, as one value: "08:00,2M 18:00,off" whether given
// as one word or as two.
std::string LimitValue(const std::vector<std::string>& words);

}  // namespace halvo::cli
