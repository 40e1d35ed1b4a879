/*
 * Turns an ended job's record into text: one row per listed difference, then one closing sentence.
 * VerifyText and RestoreText share the same path: Table lays out the rows with tabs between cells,
 * for a tab writer to align, CountOf and Tally read numbers from Counts, and Matches picks the
 * closing sentence. Text from the record passes through Cell before it joins the output.
 */
#include "cli/cmd/copy_job_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/cmd/format.h"
#include "common/control_escape.h"

namespace halvo::cli {

namespace {

// Paths and messages come from outside: a tab or line break would break the
// table, and control characters would reach the terminal.
std::string Cell(const std::string& text) { return EscapeControlCharacters(text); }

// An unknown size prints as "-", which keeps it apart from an empty file's "0 Bytes".
std::string Size(const std::optional<int64_t>& n) { return n ? formatBytes(*n) : "-"; }

// A kind that is absent from Counts reads as 0, so callers need not ask whether it occurred.
int64_t CountOf(const CopyJob& job, const char* kind) {
  auto it = job.Counts.find(kind);
  return it == job.Counts.end() ? 0 : it->second;
}

std::string Files(int64_t n) { return fmt::format("{} {}", n, n == 1 ? "file" : "files"); }

std::string Table(const CopyJob& job, bool sizes) {
  if (job.Differences.empty()) return "";
  // One difference with a message is enough for the NOTE heading; rows without a message then end
  // after DEVICE.
  bool notes = std::any_of(job.Differences.begin(), job.Differences.end(), [](const auto& d) { return d.Message; });
  std::string out = sizes ? std::string("DIFFERENCE\tPATH\tLOCAL\tDEVICE") + (notes ? "\tNOTE\n" : "\n")
                          : "PROBLEM\tPATH\tMESSAGE\n";
  for (const auto& d : job.Differences) {
    out += Cell(d.Kind) + "\t" + Cell(d.Path);
    if (sizes) out += "\t" + Size(d.LocalSize) + "\t" + Size(d.DeviceSize);
    // No padding after the last cell of a line.
    if (d.Message || !sizes) out += "\t" + Cell(d.Message.value_or(""));
    out += "\n";
  }
  // DifferenceCount is the whole number and the list may hold fewer: with 100 listed of 250 the
  // line says "... and 150 more".
  if (job.DifferenceCount > static_cast<int64_t>(job.Differences.size())) {
    out += fmt::format("... and {} more\n", job.DifferenceCount - static_cast<int64_t>(job.Differences.size()));
  }
  return out;
}

// "2 missing, 1 of another size" for the kinds that occurred.
std::string Tally(const CopyJob& job, const std::vector<std::pair<const char*, const char*>>& kinds) {
  std::string out;
  for (const auto& [kind, label] : kinds) {
    int64_t n = CountOf(job, kind);
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, label);
  }
  return out;
}

}  // namespace

std::string VerifyText(const CopyJob& job) {
  std::string where = job.DevicePath ? " at " + Cell(*job.DevicePath) : "";
  std::string how = job.Full ? "names, sizes and content" : "names and sizes";
  std::string out = Table(job, true);
  const int64_t equal = CountOf(job, copy_kind::kEqual);
  // Without a verdict in Matches the copy is reported as differing, the same default RunCopyJob
  // uses for the exit status.
  if (job.Matches.value_or(false)) {
    return out + fmt::format("The device's copy{} matches {} as last scanned ({}): {} equal.\n", where,
                             Cell(job.ClientFolderPath), how, Files(equal));
  }
  std::string tally = Tally(job, {{copy_kind::kMissing, "missing on the device"},
                                  {copy_kind::kOtherSize, "of another size"},
                                  {copy_kind::kOnlyOnDevice, "only on the device"},
                                  {copy_kind::kOtherContent, "of other content"},
                                  {copy_kind::kUnreadable, "unreadable"}});
  return out + fmt::format("The device's copy{} differs from {} as last scanned ({}): {}; {} equal.\n", where,
                           Cell(job.ClientFolderPath), how, tally, Files(equal));
}

std::string RestoreText(const CopyJob& job) {
  // Path, when set, is shown below the client folder: /a with Path b/c prints as /a/b/c.
  std::string what = Cell(job.ClientFolderPath) + (job.Path ? "/" + Cell(*job.Path) : "");
  std::string into = Cell(job.Target.value_or(""));
  const int64_t restored = CountOf(job, copy_kind::kRestored);
  std::string out = Table(job, false);
  if (job.Matches.value_or(false)) {
    return out + fmt::format("Restored {} ({}) of {} into {}.\n", Files(restored), formatBytes(job.Progress.BytesDone),
                             what, into);
  }
  std::string tally = Tally(job, {{copy_kind::kMismatch, "not as sent (kept as NAME.mismatch)"},
                                  {copy_kind::kFailed, "failed"}});
  // With 3 restored and 2 failed of 5 files the line reads "Restored 3 files of 5 files of /a into
  // /b: 2 failed."
  return out + fmt::format("Restored {} of {} of {} into {}: {}.\n", Files(restored), Files(job.Progress.FilesTotal),
                           what, into, tally);
}

}  // namespace halvo::cli
