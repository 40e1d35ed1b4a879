// A check or a restore of a folder's copy on the device, as the agent's
// local API reports it while it runs and once it has ended (POST
// /backup/verify, POST /backup/restore, GET and DELETE /backup/job). Shared
// by the agent and the CLI.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

// A job keeps the first differences in full; `difference_count` counts all.
inline constexpr size_t kMaxKeptDifferences = 100;

namespace copy_kind {
// Differences of a verify.
inline constexpr const char* kMissing = "missing";              // scanned, not on the device
inline constexpr const char* kOtherSize = "other_size";         // on the device with another size
inline constexpr const char* kOnlyOnDevice = "only_on_device";  // on the device, not in the last scan
inline constexpr const char* kOtherContent = "other_content";   // same size, other XXH64 (--full)
inline constexpr const char* kUnreadable = "unreadable";        // could not be read back (--full)
// What a verify found alike.
inline constexpr const char* kEqual = "equal";
// Outcomes of a restore.
inline constexpr const char* kRestored = "restored";
inline constexpr const char* kMismatch = "mismatch";  // content is not what was sent; kept as NAME.mismatch
inline constexpr const char* kFailed = "failed";      // not restored: refused or could not be written
}  // namespace copy_kind

// The states of a job.
namespace job_state {
inline constexpr const char* kRunning = "running";
inline constexpr const char* kDone = "done";        // ran to its end; `matches` tells the outcome
inline constexpr const char* kFailed = "failed";    // could not go on; `error` says why
inline constexpr const char* kStopped = "stopped";  // stopped on request
}  // namespace job_state

struct CopyDifference {
  std::string Path;  // relative to the client folder
  std::string Kind;  // a copy_kind
  std::optional<int64_t> LocalSize;
  std::optional<int64_t> DeviceSize;
  std::optional<std::string> Message;

  bool operator==(const CopyDifference&) const = default;
};

struct CopyJobProgress {
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  // Whether the totals are final; a restore learns them as it lists.
  bool TotalsKnown = false;
  double ElapsedSeconds = 0;

  bool operator==(const CopyJobProgress&) const = default;
};

struct CopyJob {
  std::string ID;
  std::string Kind;  // "verify" or "restore"
  std::string ClientFolderPath;
  std::string State;  // a job_state
  std::optional<std::string> DevicePath;  // where the copy lies on the device, once known
  bool Full = false;  // verify: every file read back
  std::optional<std::string> Target;  // restore: where to
  std::optional<std::string> Path;    // restore: the part of the folder, if not all of it
  bool Overwrite = false;             // restore
  int64_t StartedAt = 0;              // seconds since the Unix epoch
  std::optional<int64_t> FinishedAt;
  CopyJobProgress Progress;
  std::map<std::string, int64_t> Counts;  // copy_kind -> files
  std::vector<CopyDifference> Differences;  // at most kMaxKeptDifferences
  int64_t DifferenceCount = 0;
  // Once done: verify, the copy matches the folder as last scanned;
  // restore, every file was restored and checked.
  std::optional<bool> Matches;
  std::optional<std::string> Error;

  bool operator==(const CopyJob&) const = default;
};

// The body of POST /backup/restore.
struct RestoreRequest {
  std::string ClientFolderPath;
  std::string Target;
  std::optional<std::string> Path;
  bool Overwrite = false;
};

void to_json(nlohmann::json& j, const CopyDifference& d);
void from_json(const nlohmann::json& j, CopyDifference& d);
void to_json(nlohmann::json& j, const CopyJobProgress& p);
void from_json(const nlohmann::json& j, CopyJobProgress& p);
void to_json(nlohmann::json& j, const CopyJob& r);
void from_json(const nlohmann::json& j, CopyJob& r);
void to_json(nlohmann::json& j, const RestoreRequest& r);
void from_json(const nlohmann::json& j, RestoreRequest& r);

}  // namespace halvo
