/*
 * Sums up a finished run for the log and for the end event. reportEnd gathers the run's result,
 * property map and progress into a RunEnd, which RunEndLine puts into words with the help of the
 * two text functions. The transfer's length is zero until RunProgress::EndTransfer has set it, so
 * a speed is stored only after that call.
 */
#include "agent/backup/run_end_line.h"

#include "agent/backup/backup_run.h"
#include "agent/events/catalogue.h"
#include "common/bounded_text.h"
#include "common/format.h"
#include "common/logger.h"

namespace halvo {

std::string ByteCountText(int64_t bytes) {
  if (bytes < 1024) return Sprintf("%d bytes", bytes);
  const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TB stays "2048.0 TB"; 1536 bytes leave the loop at once as
  // "1.5 KB".
  while (v >= 1024 && unit + 1 < std::size(units)) {
    v /= 1024;
    ++unit;
  }
  return Sprintf("%.1f %s", v, units[unit]);
}

std::string DurationText(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  if (seconds < 60) return Sprintf("%.1f s", seconds);
  const int64_t whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return Sprintf("%d min %d s", whole / 60, whole % 60);
  // 12000 s are 200 whole minutes: 3 h and, by the remainder, 20 min. The seconds are dropped.
  return Sprintf("%d h %d min", whole / 3600, whole / 60 % 60);
}

std::string RunEndLine(const RunEnd& end) {
  std::string how = end.succeeded ? "succeeded (cid " + end.cid + ")" : "failed (cid " + end.cid + ": ";
  if (!end.succeeded) {
    // A run whose files failed carries one line per file; the first says
    // what went wrong, the rest are counted in "K failed".
    std::string first = end.error.substr(0, end.error.find('\n'));
    // Closes the bracket opened with "failed (cid".
    how += BoundedText(first) + ")";
  }
  return Sprintf("backup of folder %s ended: %s; sent %d of %d files (%s), %d failed, in %s", end.folder, how,
                 end.transfer.sent, end.transfer.listed, ByteCountText(end.transfer.bytes), end.transfer.failed,
                 DurationText(end.took));
}

void BackupRun::reportEnd(const Result<void>& runErr) {
  RunEnd end;
  end.folder = in_.folder;
  if (auto cid = in_.props->Load(PropertyTypeCID.Name)) end.cid = PropertyText(*cid);
  end.succeeded = runErr.has_value();
  if (!runErr) end.error = runErr.error().text();
  if (in_.progress) end.transfer = in_.progress->Summary();
  end.took = std::chrono::steady_clock::now() - startedAt_;
  // The line goes in as an argument, so a percent sign in a folder's name is not read as a format.
  Log().Info("%s", RunEndLine(end));
  // Without listed files the count and speed properties keep what earlier stages stored.
  if (end.transfer.listed == 0) return;
  // The end event tells the device the same: the files not sent, and the
  // transfer's speed over its whole length.
  in_.props->Store(PropertyTypeRemainingCount.Name, std::to_string(end.transfer.listed - end.transfer.sent));
  const double seconds = std::chrono::duration<double>(end.transfer.took).count();
  // Guards the division; 3000000 bytes in 2 s store a speed of 1500000 bytes per second.
  if (seconds > 0) {
    in_.props->Store(PropertyTypeSpeed.Name, Sprintf("%f", static_cast<double>(end.transfer.bytes) / seconds));
  }
}

}  // namespace halvo
