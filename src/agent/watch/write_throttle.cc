#include "agent/watch/write_throttle.h"

namespace halvo::watch {

bool WriteThrottle::OnModify(const std::string& path, Clock::time_point now) {
  auto it = files_.find(path);
  if (it != files_.end() && now - it->second.reported < interval_) {
    it->second.unreported = true;
    return false;
  }
  if (it == files_.end() && files_.size() >= kMaxTracked) Prune(now);
  files_[path] = State{now, false};
  return true;
}

bool WriteThrottle::OnCloseWrite(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  bool report = it->second.unreported;
  files_.erase(it);
  return report;
}

// Files held open for writing for a long time (logs, databases) stay in the
// table; entries older than the interval only hold back a closing Write, whose
// change was already announced by the Write of its burst less than one
// interval before, so dropping them loses nothing the backup engine needs.
void WriteThrottle::Prune(Clock::time_point now) {
  for (auto it = files_.begin(); it != files_.end();) {
    if (now - it->second.reported >= interval_) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace halvo::watch
