// What a running verify or restore has done so far, shared by its workers
// and read by the local API while it runs. Every member is thread-safe; the
// lock covers only the report's own fields.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/result.h"
#include "records/copy_job.h"

namespace halvo::copy {

class JobReport {
 public:
  // `job` holds what the request fixed (id, kind, folder, options).
  explicit JobReport(CopyJob job);

  void SetDevicePath(const std::string& path);
  // The totals so far; `known`: they are final.
  void SetTotals(int64_t files, int64_t bytes, bool known);
  void AddTotals(int64_t files, int64_t bytes);
  void AddDone(int64_t files, int64_t bytes);
  // A file that ended as `kind` (equal, restored...), no difference.
  void Count(const char* kind);
  // A difference: counted under its kind, kept among the first ones.
  void Difference(CopyDifference difference);

  // The end of the job: done (matches when nothing differed), failed with
  // `error`, or stopped.
  void Finish(const Result<void>& outcome, bool stopped);

  CopyJob Snapshot() const;
  // Without the report's lock, so a table may ask while holding its own.
  bool Running() const { return running_.load(); }
  int64_t StartedAt() const { return startedAt_; }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const int64_t startedAt_;
  std::atomic<bool> running_{true};
  mutable std::mutex mu_;
  CopyJob job_;
  std::chrono::steady_clock::time_point finished_{};
};

// Seconds since the Unix epoch, now.
int64_t UnixNow();

}  // namespace halvo::copy
