/*
 * Turns folder backups into tab-separated label/value text. ListingText appends one block per
 * backup to a single string, and optional members pass through OrEmpty, so an absent value leaves
 * its line in place with a gap. The session lines are the exception: they appear only with a
 * session.
 */
#include "cli/cmd/listing.h"

#include <fmt/printf.h>

#include <optional>

#include "cli/cmd/format.h"
#include "common/control_escape.h"

namespace halvo::cli {
namespace {

// `show` runs only on a present value, so the formatters need no case for absence.
template <typename T, typename Show>
std::string OrEmpty(const std::optional<T>& value, Show show) {
  return value ? show(*value) : std::string();
}

// fmt takes the width from the argument, so %d prints the full 64 bits.
std::string Count(int64_t n) { return fmt::sprintf("%d", n); }
std::string Bool(bool b) { return b ? "true" : "false"; }

void AppendFolder(std::string& out, const FolderBackup& b, std::chrono::system_clock::time_point now) {
  auto time = [now](int64_t t) { return timeText(t, now); };
  out += "\n";
  // The paths come from the agent and the device: a tab or line end in one
  // would break the columns or forge a line.
  out += fmt::sprintf("%s\t%s (%s - %s items)\n", "Original Folder: ", EscapeControlCharacters(b.ClientFolderPath),
                      OrEmpty(b.ClientFolderSize, formatBytes), OrEmpty(b.ClientFolderCount, Count));
  // A size of -1 with a count of 3 prints "(-1 Bytes - 3 items)"; with both absent it is "( -
  // items)".
  out += fmt::sprintf("%s\t%s (%s - %s items)\n", "Backup Folder: ", EscapeControlCharacters(b.BackupFolderPath),
                      OrEmpty(b.BackupFolderSize, formatBytes), OrEmpty(b.BackupFolderCount, Count));
  out += fmt::sprintf("%s\t%s\n", "Paused: ", OrEmpty(b.Paused, Bool));
  out += fmt::sprintf("%s\t%s\n", "In Progress: ", OrEmpty(b.InProgress, Bool));
  out += fmt::sprintf("%s\t%s\n", "Keep History Copies: ", OrEmpty(b.KeepHistoryCopy, Bool));
  auto outcome = [](bool ok) { return std::string(ok ? "Succeeded" : "Failed"); };
  out += fmt::sprintf("%s\t%s - %s\n", "Last Backup: ", OrEmpty(b.LastBackupSucceeded, outcome),
                      OrEmpty(b.LastBackupTime, time));
  out += fmt::sprintf("%s\t%s\n", "Last Created: ", OrEmpty(b.LastCreatedTime, time));
  // Without a session these three lines are left out, not printed empty.
  if (b.Session) {
    const FolderBackupSession& s = *b.Session;
    auto stage = [](FolderBackupSessionStage v) { return std::string(StageName(v)); };
    auto speed = [](float v) { return formatBytesInFloat(v); };
    out += fmt::sprintf("%s\t%s\n", "Stage: ", OrEmpty(s.Stage, stage));
    out += fmt::sprintf("%s\t%s\n", "Remaining Count: ", OrEmpty(s.RemainingCount, Count));
    // The unit stands outside OrEmpty: an absent speed prints as "/s".
    out += fmt::sprintf("%s\t%s/s\n", "Speed: ", OrEmpty(s.Speed, speed));
  }
  out += "\n";
}

}  // namespace

// One `now` for the whole listing keeps the relative times comparable. No backups give an empty
// string.
std::string ListingText(const std::vector<FolderBackup>& backups, std::chrono::system_clock::time_point now) {
  std::string out;
  for (const auto& b : backups) AppendFolder(out, b, now);
  return out;
}

}  // namespace halvo::cli
