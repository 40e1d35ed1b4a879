// The upload limit as the user sets it: kept in the agent's own state
// (section "upload_limit"), applied to the process's limiter, and read back
// with what is in force and the current rate.
//
// Thread-safe: the local API sets and reads it from request threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/remote/upload_limiter.h"
#include "agent/runtime/agent_state.h"
#include "common/result.h"
#include "records/upload_limit.h"

namespace halvo::remote {

class UploadLimitSetting {
 public:
  static constexpr const char* kSection = "upload_limit";
  static constexpr const char* kEnvironment = "HALVO_CLIENT_BACKUP_UPLOAD_LIMIT";

  UploadLimitSetting(std::shared_ptr<AgentState> state, std::shared_ptr<UploadLimiter> limiter);

  // At start: the limit kept in the state, or `environment` (the value of
  // HALVO_CLIENT_BACKUP_UPLOAD_LIMIT, empty when unset) when it is set,
  // which is then in force without being kept. What was wrong, when
  // something was: the limiter then holds the kept limit (or none).
  std::optional<std::string> Load(const std::string& environment);

  // Keeps `table` and puts it in force. When it cannot be kept, nothing
  // changes and the error says why.
  Result<void> Apply(const UploadTimetable& table);

  // The limit, the rate in force now and the current upload rate.
  UploadLimit Status() const;

 private:
  const std::shared_ptr<AgentState> state_;
  const std::shared_ptr<UploadLimiter> limiter_;
  // Orders Apply calls, so the kept limit and the one in force are the same
  // one; held across the state's save.
  std::mutex applyMu_;
};

}  // namespace halvo::remote
