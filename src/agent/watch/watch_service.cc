#include "agent/watch/watch_service.h"

#include <exception>
#include <unordered_set>
#include <vector>

#include "common/clean_path.h"
#include "common/format.h"
#include "common/fs_walk.h"
#include "common/logger.h"

namespace halvo::watch {

std::string normalize(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last != "...") return CleanPath(path);
  if (slash == std::string_view::npos) return ".";
  return CleanPath(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
}

Result<std::unique_ptr<FSNotifyService>> FSNotifyService::NewFSNotifyService() {
  auto notifier = NewNotifier();
  if (!notifier) return notifier.error();
  return std::make_unique<FSNotifyService>(std::move(*notifier));
}

FSNotifyService::FSNotifyService(std::unique_ptr<Notifier> watcher) : watcher_(std::move(watcher)) {}

namespace {

class CloseOnExit {
 public:
  explicit CloseOnExit(Notifier& n) : n_(n) {}
  ~CloseOnExit() { n_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Notifier& n_;
};

}  // namespace

void FSNotifyService::Start(const Context& ctx, std::function<void(const Event&)> callback,
                            std::function<void()> onOverflow) {
  CloseOnExit closer(*watcher_);
  for (;;) {
    Notice notice = watcher_->Next(ctx);
    switch (notice.kind) {
      case Notice::Kind::kClosed:
        return;
      case Notice::Kind::kCanceled:
        Log().Error("%s", ctx.Err().text());
        return;
      case Notice::Kind::kError:
        Log().Error("%s", notice.error.text());
        // Lost events may have been the only sign of a change.
        if (notice.overflow && onOverflow) onOverflow();
        break;
      case Notice::Kind::kEvent:
        if (notice.event.ops & kChmod) break;
        Log().Info("event: %s", EventText(notice.event));
        try {
          if (callback) callback(notice.event);
        } catch (const std::exception& e) {
          Log().Error("event callback failed: %s", e.what());
        }
        break;
    }
  }
}

void FSNotifyService::KeepRefreshingWatchList(const Context& ctx, std::chrono::milliseconds interval,
                                              std::function<std::vector<std::string>()> pathListFunc) {
  while (ctx.SleepFor(interval)) {
    if (auto r = UpdateWatchList(pathListFunc()); !r) Log().Error("%s", r.error().text());
  }
  if (ctx.Done()) Log().Error("%s", ctx.Err().text());
}

// Compares through hash sets of normalized paths, so a refresh costs time in
// proportion to the number of directories rather than its square. The lock
// covers only the notifier's watch list: the folders are walked before it is
// taken and the lines are logged after it is released.
Result<void> FSNotifyService::UpdateWatchList(const std::vector<std::string>& paths) {
  auto allPaths = ListAllPaths(paths, leftOut_);
  if (!allPaths) return allPaths.error();

  std::unordered_set<std::string> wanted;
  for (const auto& p : *allPaths) wanted.insert(normalize(p));

  struct Line {
    bool error;
    std::string text;
  };
  std::vector<Line> lines;
  int removed = 0;
  int added = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& path : watcher_->WatchList()) {
      if (wanted.count(normalize(path)) != 0) continue;
      auto r = watcher_->Remove(path);
      if (r) {
        ++removed;
      } else if (r.error().Is(Error::Kind::kNotWatched)) {
        lines.push_back({false, Sprintf("Tried to remove path %s, but it is not in watch list", path)});
      } else {
        lines.push_back({true, Sprintf("Could not remove path %s from watch list: %s", path, r.error().text())});
      }
    }

    std::unordered_set<std::string> watched;
    for (const auto& path : watcher_->WatchList()) watched.insert(normalize(path));
    for (const auto& path : *allPaths) {
      std::string form = normalize(path);
      if (watched.count(form) != 0) continue;
      if (auto r = watcher_->Add(form); !r) {
        lines.push_back({true, Sprintf("Could not add path %s to watch list: %s", path, r.error().text())});
        continue;
      }
      ++added;
      watched.insert(std::move(form));
    }
  }

  for (const auto& line : lines) {
    if (line.error) {
      Log().Error("%s", line.text);
    } else {
      Log().Info("%s", line.text);
    }
  }
  if (removed > 0 || added > 0) Log().Info("Updated watch list: %d paths removed, %d paths added", removed, added);
  return Ok();
}

}  // namespace halvo::watch
