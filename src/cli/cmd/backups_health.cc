/*
 * Gathers the folder list, the device status and the run errors of failed folders from the agent,
 * then turns them into a list of problems that is printed and decides the exit status.
 * RunBackupsHealth does the requests and fills a HealthInput; HealthProblems judges that input
 * without any request or clock of its own, so the current time has to be put into it first.
 */
#include "cli/cmd/backups_health.h"

#include <fmt/format.h>

#include <memory>

#include "cli/cmd/backups.h"
#include "cli/cmd/device_status.h"
#include "cli/cmd/format.h"
#include "common/control_escape.h"

namespace halvo::cli {

namespace {

// "1 hours and 5 minutes", as the listing's relative times say it.
std::string DurationWords(std::chrono::seconds d) {
  // Two units at most, the rest cut off: 3900 seconds give 3900 / 3600 = 1 hour and 3900 / 60 % 60
  // = 5 minutes, and 3959 seconds read the same.
  const int64_t s = d.count();
  if (s < 60) return fmt::format("{} seconds", s);
  if (s < 3600) return fmt::format("{} minutes and {} seconds", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} hours and {} minutes", s / 3600, s / 60 % 60);
  return fmt::format("{} days and {} hours", s / 86400, s / 3600 % 24);
}

}  // namespace

// Sums up groups of digits and a unit: "2h30m" adds 2 * 3600 and 30 * 60 for 9000 seconds. Units
// may come in any order or repeat. Signs, blanks and fractions are refused.
Result<std::chrono::seconds> ParseDuration(const std::string& text) {
  const Error invalid("invalid duration \"" + EscapeControlCharacters(text) + "\" (use e.g. 90s, 30m, 1h, 2h30m, 1d)");
  if (text.empty()) return invalid;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before each further digit, so n ends at 10,000,000,009 at most, and even that many
      // days in seconds fit in an int64_t.
      if (n > 1'000'000'000) return invalid;
      n = n * 10 + (text[i++] - '0');
    }
    // Refuses a unit without digits, as in "h", and digits without a unit, as in "90".
    if (i == start || i == text.size()) return invalid;
    switch (text[i++]) {
      case 's': total += n; break;
      case 'm': total += n * 60; break;
      case 'h': total += n * 3600; break;
      case 'd': total += n * 86400; break;
      default: return invalid;
    }
  }
  return std::chrono::seconds(total);
}

std::vector<HealthProblem> HealthProblems(const HealthInput& in) {
  std::vector<HealthProblem> out;
  if (in.Device && !in.Device->Reachable) out.push_back({"device", "", DeviceProblemText(*in.Device)});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(in.Now.time_since_epoch()).count();
  for (const auto& b : in.Backups) {
    // A paused folder is neither failed nor behind here; an unset flag counts as not paused.
    if (b.Paused.value_or(false)) continue;
    const std::string folder = EscapeControlCharacters(b.ClientFolderPath);
    if (b.LastBackupSucceeded == false) {
      std::string message = "folder " + folder + ": the last backup failed";
      if (b.LastBackupTime) message += " (" + rfc3339Local(*b.LastBackupTime) + ")";
      if (auto it = in.RunErrors.find(b.ClientFolderPath); it != in.RunErrors.end() && !it->second.empty()) {
        // Keeps one line per problem: only the first line of the error is used, or all of it when
        // find returns npos. The cut comes before the escaping, while the line break can still be
        // found.
        message += ": " + EscapeControlCharacters(it->second.substr(0, it->second.find('\n')));
      }
      out.push_back({"failed", b.ClientFolderPath, message});
    }
    // Not an alternative to the failure above: one folder can yield both problems. The limit
    // itself counts, so with 1h a folder behind for 3600 seconds is reported and one at 3599 is
    // not.
    if (b.BehindSince && now - *b.BehindSince >= in.MaxBehind.count()) {
      out.push_back({"behind", b.ClientFolderPath,
                     fmt::format("folder {}: behind for {} (since {}), longer than {}", folder,
                                 DurationWords(std::chrono::seconds(now - *b.BehindSince)),
                                 rfc3339Local(*b.BehindSince), DurationWords(in.MaxBehind))});
    }
  }
  return out;
}

void AddBackupsHealthCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsHealthFlags>();
  CLI::App* cmd = tree.AddCommand(
      backupsCmd, "health",
      "check that every folder is backed up: one line per problem, exit status 1 when there is one",
      [flags](const Invocation& inv) {
        int& status = inv.ExitStatus;
        // The wrapped callback is called at once, so capturing the status by reference is fine;
        // flags is kept alive by the outer lambda.
        return WithClient([&](CommandEnv& env) { return RunBackupsHealth(env, *flags, status); })(inv);
      });
  cmd->add_option("--max-behind", flags->MaxBehind,
                  "how long a folder may go without a backup of its changes (e.g. 30m, 1h, 1d)")
      ->capture_default_str();
  AddOutputFlag(*cmd, flags->Output);
}

Result<void> RunBackupsHealth(CommandEnv& env, const BackupsHealthFlags& flags, int& exitStatus) {
  // Parsed before the first request, so a mistyped limit fails without any call to the agent.
  auto maxBehind = ParseDuration(flags.MaxBehind);
  if (!maxBehind) return maxBehind.error();
  HealthInput in;
  in.MaxBehind = *maxBehind;
  in.Now = std::chrono::system_clock::now();
  auto backups = GetFolderBackups(env, false);
  if (!backups) return backups.error();
  in.Backups = std::move(*backups);
  auto device = GetDeviceStatus(env);
  if (!device) return device.error();
  in.Device = *device;
  for (const auto& b : in.Backups) {
    // Matches the tests in HealthProblems, which uses a run error only for a failed folder that is
    // not paused; the others cost no extra request.
    if (b.LastBackupSucceeded != false || b.Paused.value_or(false)) continue;
    codegen::GetBackupErrorsParams params;
    params.ClientFolderPath = b.ClientFolderPath;
    auto errors = env.Client().GetBackupErrorsWithResponse(env.Ctx(), params);
    if (!errors) return errors.error();
    // An answer without a run error only leaves the reason out of the message; the folder is still
    // reported as failed.
    if (errors->StatusCode() == 200 && errors->JSON200 && errors->JSON200->RunError) {
      in.RunErrors[b.ClientFolderPath] = *errors->JSON200->RunError;
    }
  }

  auto problems = HealthProblems(in);
  if (flags.Output.JSON()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : problems) {
      nlohmann::json item = {{"kind", p.Kind}, {"message", p.Message}};
      if (!p.ClientFolderPath.empty()) item["client_folder_path"] = p.ClientFolderPath;
      list.push_back(std::move(item));
    }
    if (auto r = WriteJSON(env.Out(), {{"healthy", problems.empty()}, {"problems", std::move(list)}}); !r) return r;
  } else {
    for (const auto& p : problems) {
      if (auto r = env.Out().Write(p.Message + "\n"); !r) return r;
    }
  }
  // The lines said it all: status 1 without an error line or usage.
  exitStatus = problems.empty() ? 0 : 1;
  // Finding problems is still a success of the command. Errors return earlier and leave exitStatus
  // as it was.
  return Ok();
}

}  // namespace halvo::cli
