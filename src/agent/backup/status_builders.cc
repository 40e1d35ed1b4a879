#include "agent/backup/status_builders.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "agent/events/catalogue.h"
#include "common/logger.h"

namespace halvo {

namespace {

FolderBackup OrEmpty(std::optional<FolderBackup> record) { return record ? std::move(*record) : FolderBackup{}; }

// The whole text must be one number: "12" gives 12, while "", " 12", "+12" and "12x" are invalid
// syntax. Twenty nines are out of range.
Result<int64_t> ParseCount(const std::string& text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Error("parsing \"" + text + "\": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

Result<float> ParseSpeed(const std::string& text) {
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return Error("parsing \"" + text + "\": invalid syntax");
  if (errno == ERANGE) return Error("parsing \"" + text + "\": value out of range");
  return v;
}

}  // namespace

Result<FolderBackup> BuildBackupProperties(const std::vector<FolderBackupBuilder>& builders) {
  std::optional<FolderBackup> current;
  for (const auto& build : builders) {
    // `current` is moved from here and is assigned again before it is next read.
    auto next = build(std::move(current));
    if (!next) return next.error();
    current = std::move(*next);
  }
  return OrEmpty(std::move(current));
}

FolderBackupBuilder WithExistingBackup(FolderBackup record) {
  return [record = std::move(record)](std::optional<FolderBackup>) -> Result<FolderBackup> { return record; };
}

FolderBackupBuilder WithBackupSession(BackupSession session) {
  return [session = std::move(session)](std::optional<FolderBackup> input) -> Result<FolderBackup> {
    FolderBackup record = OrEmpty(std::move(input));
    if (!session.eventPropertyMap) return record;
    FolderBackupSession live;
    const PropertyMap& props = *session.eventPropertyMap;
    if (auto stage = props.Load(PropertyTypeStage.Name)) {
      if (const auto* s = std::get_if<FolderBackupSessionStage>(&*stage)) live.Stage = *s;
    }
    if (auto remaining = props.Load(PropertyTypeRemainingCount.Name)) {
      std::string text = PropertyText(*remaining);
      auto n = ParseCount(text);
      if (n) live.RemainingCount = *n;
      else Log().Error("error parsing remaining count %s: %s", text, n.error().text());
    }
    if (auto speed = props.Load(PropertyTypeSpeed.Name)) {
      std::string text = PropertyText(*speed);
      auto v = ParseSpeed(text);
      if (v) live.Speed = *v;
      else Log().Error("error parsing transfer speed %s: %s", text, v.error().text());
    }
    if (session.progress) {
      live.RemainingSize = session.progress->RemainingSize();
      live.TotalSize = session.progress->TotalSize();
      live.TotalCount = session.progress->TotalCount();
    }
    record.Session = live;
    return record;
  };
}

FolderBackupBuilder WithRemoteBackup(proxy::FolderBackup deviceRecord) {
  return [deviceRecord = std::move(deviceRecord)](std::optional<FolderBackup> input) -> Result<FolderBackup> {
    FolderBackup record = OrEmpty(std::move(input));
    record.BackupFolderCount = deviceRecord.BackupFolderCount;
    record.BackupFolderPath = deviceRecord.BackupFolderPath;
    record.BackupFolderSize = deviceRecord.BackupFolderSize;
    record.InProgress = deviceRecord.InProgress;
    record.KeepHistoryCopy = deviceRecord.KeepHistoryCopy;
    record.LastBackupSucceeded = deviceRecord.LastBackupSucceeded;
    record.LastBackupTime = deviceRecord.LastBackupTime;
    return record;
  };
}

FolderBackupBuilder WithBackupSettings(BackupSettings settings) {
  return [settings = std::move(settings)](std::optional<FolderBackup> input) -> Result<FolderBackup> {
    FolderBackup record = OrEmpty(std::move(input));
    record.KeepHistoryCopy = settings.KeepHistoryCopy;
    record.Paused = settings.Paused;
    record.LastCreatedTime = settings.LastCreatedTime;
    return record;
  };
}

}  // namespace halvo
