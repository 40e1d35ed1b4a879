// What a run tracks beside its property map for local clients (and never
// publishes): the bytes of the transfer list still to upload, and the files
// that failed. The run, its upload workers and the status listing use one
// RunProgress at once; every operation is thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/backup_errors.h"

namespace halvo {

class RunProgress {
 public:
  // The transfer stage begins with `bytes` to upload.
  void StartTransfer(int64_t bytes);
  // One listed file of `bytes` has been uploaded.
  void Uploaded(int64_t bytes);
  void EndTransfer();
  // Present only between StartTransfer and EndTransfer.
  std::optional<int64_t> RemainingSize() const;

  // Keeps the first kMaxKeptBackupErrors failures in the order they came,
  // counting all of them.
  void AddFailure(std::string relativePath, std::string message);
  int64_t FailureCount() const;
  std::vector<BackupFileError> Failures() const;

 private:
  mutable std::mutex mu_;
  std::optional<int64_t> remainingSize_;
  int64_t failureCount_ = 0;
  std::vector<BackupFileError> failures_;
};

}  // namespace halvo
