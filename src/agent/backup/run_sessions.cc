/*
 * Holds the table of runs under way, keyed by folder. A run takes an ID from NextRunID, enters
 * through Admit or Replace, and leaves through Remove with the same ID. Each change of the table
 * also raises the change counter inside the same lock hold, which tells a reader when its Live
 * copy is out of date.
 */
#include "agent/backup/run_sessions.h"

#include <utility>

namespace halvo {

bool RunSessions::Admit(const std::string& folder, BackupSession session) {
  return table_.With([&](auto& sessions) {
    // emplace leaves an existing entry alone, so of two runs admitted at once for a folder just
    // one gets in.
    bool admitted = sessions.emplace(folder, std::move(session)).second;
    if (admitted) changes_.fetch_add(1, std::memory_order_release);
    return admitted;
  });
}

std::function<void()> RunSessions::Replace(const std::string& folder, BackupSession session) {
  return table_.With([&](auto& sessions) {
    std::function<void()> displaced;
    // Passes a copy, because the session is still needed below when the folder has an entry.
    auto [it, inserted] = sessions.try_emplace(folder, session);
    if (!inserted) {
      // Taken out before the assignment overwrites it, and returned so that the caller runs it
      // after the lock is released.
      displaced = std::move(it->second.cancel);
      it->second = std::move(session);
    }
    changes_.fetch_add(1, std::memory_order_release);
    return displaced;
  });
}

void RunSessions::Remove(const std::string& folder, uint64_t runID) {
  table_.With([&](auto& sessions) {
    auto it = sessions.find(folder);
    // If run 8 has replaced run 7, the late Remove of run 7 finds ID 8 and leaves it.
    if (it != sessions.end() && it->second.runID == runID) {
      sessions.erase(it);
      changes_.fetch_add(1, std::memory_order_release);
    }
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

std::unordered_map<std::string, BackupSession> RunSessions::Live() const {
  return table_.With([](const auto& sessions) {
    std::unordered_map<std::string, BackupSession> out;
    for (const auto& [folder, s] : sessions) {
      // The property map and progress are shared, not copied: their figures go on moving without a
      // new change count.
      out.emplace(folder, BackupSession{{}, s.eventPropertyMap, s.runID, s.progress});
    }
    return out;
  });
}

size_t RunSessions::Count() const {
  return table_.With([](const auto& sessions) { return sessions.size(); });
}

}  // namespace halvo
