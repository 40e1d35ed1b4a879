/*
 * Asks the agent for the failed files of one folder and prints them as an aligned table with
 * closing sentences, or as JSON. RunBackupsErrors makes the request and picks the output form;
 * BackupErrorsText builds the whole text from the decoded record alone, without input or output,
 * and its tabs become columns in the TabWriter.
 */
#include "cli/cmd/backups_errors.h"

#include <fmt/format.h>

#include <memory>

#include "cli/cmd/answer.h"
#include "cli/cmd/folder_path.h"
#include "cli/tabwriter.h"
#include "common/control_escape.h"

namespace halvo::cli {

namespace {

constexpr TabWriterSettings kTableSettings{0, 0, 3, ' ', false};

// Paths and messages come from outside: a tab or line break would break the
// table, and control characters would reach the terminal.
std::string Cell(const std::string& text) { return EscapeControlCharacters(text); }

}  // namespace

void AddBackupsErrorsCommand(CommandTree& tree, CLI::App& backupsCmd) {
  // The command's callback runs after this function has returned, and the options are bound to
  // these fields, so the callback's shared pointer keeps them alive.
  auto flags = std::make_shared<BackupsErrorsFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "errors", "show the files that failed in the last backup of a client folder",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsErrors(env, *flags); }));
  cmd->alias("failures");
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side to be backed up")
      ->required();
  AddOutputFlag(*cmd, flags->Output);
}

std::string BackupErrorsText(const BackupErrors& errors) {
  std::string out;
  if (!errors.Errors.empty()) {
    out += "PATH\tMESSAGE\n";
    for (const auto& e : errors.Errors) out += Cell(e.Path) + "\t" + Cell(e.Message) + "\n";
  }
  // Without a CID there is no finished run to speak of, so neither the run error nor the count is
  // looked at.
  if (!errors.CID) return out + "No backup run of this folder has finished since the agent started.\n";
  if (errors.RunError && !errors.RunError->empty()) {
    // The run failed as a whole: its own error says why, whatever files
    // failed on the way.
    out += "The last backup run failed: " + Cell(*errors.RunError) + "\n";
    // Stops here so that "no failed files" does not follow the line about the failed run; with a
    // count of 3 the count line is still added.
    if (errors.Count == 0) return out;
  }
  if (errors.Count == 0) return out + "The last backup run had no failed files.\n";
  out += fmt::format("{} failed {} in the last backup run", errors.Count, errors.Count == 1 ? "file" : "files");
  // Count may exceed the entries sent: 120 with 100 entries gives "120 failed files in the last
  // backup run, the first 100 shown."
  if (static_cast<size_t>(errors.Count) > errors.Errors.size()) out += fmt::format(", the first {} shown", errors.Errors.size());
  return out + ".\n";
}

Result<void> RunBackupsErrors(CommandEnv& env, const BackupsErrorsFlags& flags) {
  auto folder = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!folder) return folder.error();
  codegen::GetBackupErrorsParams params;
  // The agent is a separate process, so a path relative to this one's current directory would mean
  // nothing to it.
  params.ClientFolderPath = *folder;
  auto answer = env.Client().GetBackupErrorsWithResponse(env.Ctx(), params);
  if (!answer) return answer.error();
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  if (!answer->JSON200) return Error("invalid response when getting backup errors");
  if (flags.Output.JSON()) {
    try {
      return WriteJSON(env.Out(), nlohmann::json::parse(answer->Body));  // decoded above, so it parses
    } catch (const std::exception&) {
      return Error("invalid response when getting backup errors");
    }
  }
  TabWriter writer(env.Out(), kTableSettings);
  if (auto written = writer.Write(BackupErrorsText(*answer->JSON200)); !written) return written;
  return writer.Flush();
}

}  // namespace halvo::cli
