/*
 * Keeps a run's transfer figures under one mutex. StartTransfer sets the live figures, Uploaded
 * and Unsent move the remaining bytes down and up, and EndTransfer clears them. The summary and
 * the failures outlive that, so the run's end can still read them.
 */
#include "agent/backup/run_progress.h"

#include <algorithm>

namespace halvo {

void RunProgress::StartTransfer(int64_t bytes, int64_t files) {
  std::lock_guard lock(mu_);
  remainingSize_ = bytes;
  totalSize_ = bytes;
  totalCount_ = files;
  summary_.listed = files;
  transferStart_ = std::chrono::steady_clock::now();
}

void RunProgress::FileSent(int64_t bytes) {
  std::lock_guard lock(mu_);
  ++summary_.sent;
  summary_.bytes += bytes;
}

TransferSummary RunProgress::Summary() const {
  std::lock_guard lock(mu_);
  TransferSummary out = summary_;
  // Failures are counted apart from the summary, so the number is filled into the copy here.
  out.failed = failureCount_;
  return out;
}

void RunProgress::Uploaded(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Stops at zero when more goes out than was scanned: 10 left less 15 gives 0. Outside a transfer
  // nothing changes.
  if (remainingSize_) *remainingSize_ = *remainingSize_ > bytes ? *remainingSize_ - bytes : 0;
}

void RunProgress::Unsent(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Capped at the total, since Uploaded may have stopped at zero: of 100 bytes with 90 left, 20
  // unsent give 100, not 110.
  if (remainingSize_ && totalSize_) *remainingSize_ = std::min(*totalSize_, *remainingSize_ + bytes);
}

void RunProgress::EndTransfer() {
  std::lock_guard lock(mu_);
  remainingSize_.reset();
  totalSize_.reset();
  totalCount_.reset();
  // Without a StartTransfer there is no start to measure from, and the length stays zero.
  if (transferStart_) summary_.took = std::chrono::steady_clock::now() - *transferStart_;
}

std::optional<int64_t> RunProgress::TotalSize() const {
  std::lock_guard lock(mu_);
  return totalSize_;
}

std::optional<int64_t> RunProgress::TotalCount() const {
  std::lock_guard lock(mu_);
  return totalCount_;
}

std::optional<int64_t> RunProgress::RemainingSize() const {
  std::lock_guard lock(mu_);
  return remainingSize_;
}

void RunProgress::AddFailure(std::string relativePath, std::string message) {
  std::lock_guard lock(mu_);
  ++failureCount_;
  // The count above goes on once the list is full, so FailureCount can exceed the size of
  // Failures.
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
