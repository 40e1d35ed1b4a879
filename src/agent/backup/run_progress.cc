/*
 * Holds one run's remaining bytes and file failures behind a single mutex, so that threads can
 * report and read them at once; the getters return copies.
 */
#include "agent/backup/run_progress.h"

namespace halvo {

void RunProgress::StartTransfer(int64_t bytes) {
  std::lock_guard lock(mu_);
  remainingSize_ = bytes;
}

void RunProgress::Uploaded(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Stops at zero: 10 left and 15 uploaded gives 0. Outside a transfer there is no value and
  // nothing changes.
  if (remainingSize_) *remainingSize_ = *remainingSize_ > bytes ? *remainingSize_ - bytes : 0;
}

void RunProgress::EndTransfer() {
  std::lock_guard lock(mu_);
  remainingSize_.reset();
}

std::optional<int64_t> RunProgress::RemainingSize() const {
  std::lock_guard lock(mu_);
  return remainingSize_;
}

void RunProgress::AddFailure(std::string relativePath, std::string message) {
  std::lock_guard lock(mu_);
  ++failureCount_;
  // Past the limit only the count grows.
  if (failures_.size() < kMaxKeptBackupErrors) failures_.push_back({std::move(relativePath), std::move(message)});
}

int64_t RunProgress::FailureCount() const {
  std::lock_guard lock(mu_);
  return failureCount_;
}

std::vector<BackupFileError> RunProgress::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace halvo
