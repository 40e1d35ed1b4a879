// What a run tracks beside its property map for local clients (and never
// publishes): the transfer's total of files and bytes, the bytes still to
// upload (falling as they are sent, not only when a file is done), and the
// files that failed. The run, its upload workers and the status listing use one
// RunProgress at once; every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/backup_errors.h"

namespace halvo {

// What the transfer did, kept after it ended, for the run's end.
struct TransferSummary {
  int64_t listed = 0;  // files the device asked for
  int64_t sent = 0;    // of them, uploaded
  int64_t bytes = 0;   // their scanned sizes
  int64_t failed = 0;
  std::chrono::steady_clock::duration took{};  // from the transfer's start to its end
};

class RunProgress {
 public:
  // The transfer stage begins with `files` listed files of `bytes` in all.
  void StartTransfer(int64_t bytes, int64_t files = 0);
  // `bytes` more of the listed files went out.
  void Uploaded(int64_t bytes);
  // `bytes` counted as sent will not arrive (their file failed): they are
  // still to upload.
  void Unsent(int64_t bytes);
  // One listed file of `bytes` (its scanned size) was stored.
  void FileSent(int64_t bytes);
  void EndTransfer();
  // Present only between StartTransfer and EndTransfer.
  std::optional<int64_t> RemainingSize() const;
  std::optional<int64_t> TotalSize() const;
  std::optional<int64_t> TotalCount() const;

  // Keeps the first kMaxKeptBackupErrors failures in the order they came,
  // counting all of them.
  void AddFailure(std::string relativePath, std::string message);
  int64_t FailureCount() const;
  std::vector<BackupFileError> Failures() const;
  TransferSummary Summary() const;

 private:
  mutable std::mutex mu_;
  std::optional<int64_t> remainingSize_;
  std::optional<int64_t> totalSize_;
  std::optional<int64_t> totalCount_;
  int64_t failureCount_ = 0;
  TransferSummary summary_;
  std::optional<std::chrono::steady_clock::time_point> transferStart_;
  std::vector<BackupFileError> failures_;
};

}  // namespace halvo
