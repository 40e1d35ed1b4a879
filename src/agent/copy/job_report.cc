/*
 * Gathers a job's progress, counts and differences under one mutex and hands out whole copies of
 * the record, so a poll never sees a half-made update. The state starts as running, and Finish
 * fixes the final one along with the end time.
 */
#include "agent/copy/job_report.h"

namespace halvo::copy {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

JobReport::JobReport(CopyJob job) : startedAt_(UnixNow()), job_(std::move(job)) {
  job_.State = job_state::kRunning;
  job_.StartedAt = startedAt_;
}

void JobReport::SetDevicePath(const std::string& path) {
  std::lock_guard lock(mu_);
  job_.DevicePath = path;
}

void JobReport::SetTotals(int64_t files, int64_t bytes, bool known) {
  std::lock_guard lock(mu_);
  job_.Progress.FilesTotal = files;
  job_.Progress.BytesTotal = bytes;
  job_.Progress.TotalsKnown = known;
}

void JobReport::AddTotals(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  job_.Progress.FilesTotal += files;
  job_.Progress.BytesTotal += bytes;
}

void JobReport::AddDone(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  job_.Progress.FilesDone += files;
  job_.Progress.BytesDone += bytes;
}

void JobReport::Count(const char* kind) {
  std::lock_guard lock(mu_);
  ++job_.Counts[kind];
}

void JobReport::Difference(CopyDifference difference) {
  std::lock_guard lock(mu_);
  ++job_.Counts[difference.Kind];
  ++job_.DifferenceCount;
  // Past the limit only the list stops growing; the counts go on, so DifferenceCount can exceed
  // the list's length.
  if (job_.Differences.size() < kMaxKeptDifferences) job_.Differences.push_back(std::move(difference));
}

void JobReport::Finish(const Result<void>& outcome, bool stopped) {
  std::lock_guard lock(mu_);
  finished_ = std::chrono::steady_clock::now();
  job_.FinishedAt = UnixNow();
  // A stop outranks an error, and Matches is set for completed jobs only.
  if (stopped) {
    job_.State = job_state::kStopped;
  } else if (!outcome) {
    job_.State = job_state::kFailed;
    job_.Error = outcome.error().text();
  } else {
    job_.State = job_state::kDone;
    job_.Matches = job_.DifferenceCount == 0;
  }
  // Stored last, with the lock still held: whoever sees Running() turn false gets the final record
  // from Snapshot.
  running_.store(false);
}

CopyJob JobReport::Snapshot() const {
  std::lock_guard lock(mu_);
  CopyJob out = job_;
  // Elapsed time freezes at the end: a 90-second job polled an hour later still reports 90.
  auto end = job_.State == job_state::kRunning ? std::chrono::steady_clock::now() : finished_;
  out.Progress.ElapsedSeconds = std::chrono::duration<double>(end - started_).count();
  return out;
}


}  // namespace halvo::copy
