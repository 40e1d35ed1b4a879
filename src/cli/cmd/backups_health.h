// `backups health`: what a cron job or a monitoring check calls. One line
// per problem (a folder behind for --max-behind or longer, a folder whose
// last run failed, the device not reachable), exit status 0 when there is
// none and 1 otherwise; with -o json an object saying the same. Paused
// folders are left out: they are behind by the user's choice.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/output_format.h"
#include "records/device_status.h"
#include "records/folder_backup.h"

namespace halvo::cli {

struct BackupsHealthFlags {
  std::string MaxBehind = "1h";
  OutputFlag Output;
};

struct HealthProblem {
  std::string Kind;              // "device", "failed" or "behind"
  std::string ClientFolderPath;  // empty for the device
  std::string Message;

  bool operator==(const HealthProblem&) const = default;
};

struct HealthInput {
  std::vector<FolderBackup> Backups;
  std::optional<DeviceStatus> Device;
  // Per folder whose last run failed: that run's own error, when known.
  std::map<std::string, std::string> RunErrors;
  std::chrono::seconds MaxBehind{3600};
  std::chrono::system_clock::time_point Now;
};

void AddBackupsHealthCommand(CommandTree& tree, CLI::App& backupsCmd);
// `exitStatus` becomes 1 when there is a problem.
Result<void> RunBackupsHealth(CommandEnv& env, const BackupsHealthFlags& flags, int& exitStatus);

// The problems, the device's first, then each folder's in the listing's order.
std::vector<HealthProblem> HealthProblems(const HealthInput& in);

// "90s", "30m", "1h", "2h30m", "1d": whole numbers with s, m, h or d.
Result<std::chrono::seconds> ParseDuration(const std::string& text);

}  // namespace halvo::cli
