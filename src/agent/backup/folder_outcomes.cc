/*
 * Keeps each folder's last outcome and the time it fell behind, in memory and in a section of the
 * agent's state. The constructor loads the section; RunStarted, RunEnded and Behind then update
 * the table under its lock. Changes to be kept are followed by save, after the lock is let go,
 * which writes the whole section anew. When a run began and what was seen during it stay in memory
 * only, so a restart loses them.
 */
#include "agent/backup/folder_outcomes.h"

#include "common/logger.h"

namespace halvo {

namespace {

using Json = nlohmann::json;

template <typename T>
void readOptional(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
    // A member of another form is read as absent: the state is the agent's
    // own, and losing one figure is better than losing the section.
  }
}

FolderOutcome fromJSON(const Json& j) {
  FolderOutcome o;
  // A value of another form still leaves the folder an entry, with an empty outcome.
  if (!j.is_object()) return o;
  readOptional(j, "cid", o.cid);
  readOptional(j, "ended_at", o.endedAt);
  readOptional(j, "succeeded", o.succeeded);
  std::optional<std::string> error;
  readOptional(j, "error", error);
  o.error = error.value_or("");
  readOptional(j, "last_success_at", o.lastSuccessAt);
  readOptional(j, "behind_since", o.behindSince);
  return o;
}

// Absent members are left out rather than written as null, and an empty error likewise; fromJSON
// reads both back as they were.
Json toJSON(const FolderOutcome& o) {
  Json j = Json::object();
  if (o.cid) j["cid"] = *o.cid;
  if (o.endedAt) j["ended_at"] = *o.endedAt;
  if (o.succeeded) j["succeeded"] = *o.succeeded;
  if (!o.error.empty()) j["error"] = o.error;
  if (o.lastSuccessAt) j["last_success_at"] = *o.lastSuccessAt;
  if (o.behindSince) j["behind_since"] = *o.behindSince;
  return j;
}

}  // namespace

FolderOutcomes::FolderOutcomes(std::shared_ptr<AgentState> state, WallClock clock)
    : state_(state ? std::move(state) : AgentState::InMemory()),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {
  Table table;
  if (auto section = state_->Section(kSection); section && section->is_object()) {
    for (const auto& [folder, value] : section->items()) table[folder].outcome = fromJSON(value);
  }
  table_.With([&](Table& t) { t = std::move(table); });
}

int64_t FolderOutcomes::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::map<std::string, FolderOutcome> FolderOutcomes::kept(const Table& table) {
  std::map<std::string, FolderOutcome> out;
  for (const auto& [folder, e] : table) out.emplace(folder, e.outcome);
  return out;
}

void FolderOutcomes::save() {
  // The table is read again here, under the save's own lock, so that two
  // saves never write their copies in the wrong order.
  std::lock_guard lock(saveMu_);
  auto outcomes = table_.With([](const Table& t) { return kept(t); });
  Json section = Json::object();
  for (const auto& [folder, o] : outcomes) section[folder] = toJSON(o);
  // A failed save is only logged: the table keeps the outcomes, and the next save writes all of
  // them again.
  if (auto saved = state_->SetSection(kSection, std::move(section)); !saved) {
    Log().Error("could not keep the folders' last outcomes: %s", saved.error().text());
  }
}

void FolderOutcomes::RunStarted(const std::string& folder) {
  const int64_t now = Now();
  table_.With([&](Table& t) {
    // An existing entry keeps its outcome, so the last run's result stays visible while the new
    // one goes on.
    auto [it, created] = t.try_emplace(folder);
    it->second.runStartedAt = now;
    // Drops a sighting left from an earlier run that never reached RunEnded, which this run does
    // cover.
    it->second.behindDuringRun.reset();
    if (created) changed();  // Get finds an outcome now
  });
}

void FolderOutcomes::RunEnded(const std::string& folder, const std::string& cid, bool succeeded,
                              const std::string& error) {
  const int64_t now = Now();
  table_.With([&](Table& t) {
    Entry& e = t[folder];
    FolderOutcome& o = e.outcome;
    o.cid = cid;
    o.endedAt = now;
    o.succeeded = succeeded;
    o.error = succeeded ? "" : error;
    // Take a folder behind since 50 and a run from 100 to 160 with a change seen at 130. Success
    // sets behindSince to 130, or clears it had nothing been seen; failure leaves it at 50.
    if (succeeded) {
      o.lastSuccessAt = now;
      // What came before the run began is covered; what came while it ran
      // is not.
      o.behindSince = e.behindDuringRun;
    } else if (!o.behindSince) {
      // A failed run makes an up-to-date folder behind from the run's start, or from now if no
      // start was noted. An earlier time is kept.
      o.behindSince = e.runStartedAt.value_or(now);
    }
    // With the start cleared, later sightings no longer count as made during a run.
    e.runStartedAt.reset();
    e.behindDuringRun.reset();
    changed();
  });
  save();
}

void FolderOutcomes::Behind(const std::string& folder) {
  const int64_t now = Now();
  bool becameBehind = table_.With([&](Table& t) {
    Entry& e = t[folder];
    // Noted even when the folder is already behind, because a successful run replaces the older
    // time with this one. Only the first sighting counts.
    if (e.runStartedAt && !e.behindDuringRun) e.behindDuringRun = now;
    // The earlier time stands, so what Get returns is unchanged and the counter stays as it is.
    if (e.outcome.behindSince) return false;
    e.outcome.behindSince = now;
    changed();
    return true;
  });
  // Saved only when the folder becomes behind, not at every change.
  if (becameBehind) save();
}

std::optional<FolderOutcome> FolderOutcomes::Get(const std::string& folder) const {
  return table_.With([&](const Table& t) -> std::optional<FolderOutcome> {
    auto it = t.find(folder);
    if (it == t.end()) return std::nullopt;
    return it->second.outcome;
  });
}

std::map<std::string, FolderOutcome> FolderOutcomes::All() const {
  return table_.With([](const Table& t) { return kept(t); });
}

void FolderOutcomes::Forget(const std::string& folder) {
  bool erased = table_.With([&](Table& t) {
    // Forgetting an unknown folder neither moves the counter nor writes the state.
    if (t.erase(folder) == 0) return false;
    changed();
    return true;
  });
  if (erased) save();
}

}  // namespace halvo
