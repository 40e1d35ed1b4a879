#include "agent/backup/run_sessions.h"

#include <utility>

namespace halvo {

bool RunSessions::Admit(const std::string& folder, BackupSession session) {
  return table_.With([&](auto& sessions) { return sessions.emplace(folder, std::move(session)).second; });
}

std::function<void()> RunSessions::Replace(const std::string& folder, BackupSession session) {
  return table_.With([&](auto& sessions) {
    std::function<void()> displaced;
    auto [it, inserted] = sessions.try_emplace(folder, session);
    if (!inserted) {
      displaced = std::move(it->second.cancel);
      it->second = std::move(session);
    }
    return displaced;
  });
}

void RunSessions::Remove(const std::string& folder, uint64_t runID) {
  table_.With([&](auto& sessions) {
    auto it = sessions.find(folder);
    if (it != sessions.end() && it->second.runID == runID) sessions.erase(it);
  });
}

std::optional<BackupSession> RunSessions::Find(const std::string& folder) const {
  return table_.With([&](const auto& sessions) -> std::optional<BackupSession> {
    auto it = sessions.find(folder);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  });
}

bool RunSessions::Has(const std::string& folder) const {
  return table_.With([&](const auto& sessions) { return sessions.count(folder) > 0; });
}

size_t RunSessions::Count() const {
  return table_.With([](const auto& sessions) { return sessions.size(); });
}

}  // namespace halvo
