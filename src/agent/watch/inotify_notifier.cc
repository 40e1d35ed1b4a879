// The Linux backend of Notifier, over inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent/watch/dir_listing.h"
#include "agent/watch/notice_queue.h"
#include "agent/watch/notifier.h"
#include "agent/watch/write_throttle.h"
#include "common/errno_error.h"
#include "common/platform/thread_name.h"
#include "common/unique_fd.h"
#include "common/wakeup.h"

namespace halvo::watch {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// A number from a /proc/sys file, or -1.
int64_t ReadSetting(const char* file) {
  std::ifstream in(file);
  int64_t value = -1;
  if (!(in >> value)) return -1;
  return value;
}

// The limit a refusal with `err` ran into. The watch limit is kept per user
// namespace; the tightest of the namespace's own and the machine's applies.
WatchLimit LimitOf(int err) {
  if (err == EMFILE) return {"fs.inotify.max_user_instances", ReadSetting("/proc/sys/fs/inotify/max_user_instances")};
  if (err == ENFILE) return {"fs.file-max", ReadSetting("/proc/sys/fs/file-max")};
  int64_t machine = ReadSetting("/proc/sys/fs/inotify/max_user_watches");
  int64_t own = ReadSetting("/proc/sys/user/max_inotify_watches");
  int64_t allowed = machine < 0 ? own : (own < 0 ? machine : std::min(machine, own));
  return {"fs.inotify.max_user_watches", allowed};
}

class InotifyNotifier : public Notifier {
 public:
  InotifyNotifier(UniqueFd inotifyFd, Wakeup wake, const NotifierOptions& options)
      : inotifyFd_(std::move(inotifyFd)),
        wake_(std::move(wake)),
        queue_(options.eventCapacity),
        throttle_(options.writeInterval) {
    reader_ = std::jthread([this] { Read(); });
  }
  ~InotifyNotifier() override { Close(); }

  // The watch call runs under the table lock so that the reader never sees
  // events of a descriptor that the tables do not know yet. It does not block.
  Result<void> Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error("notifier is closed");
    int wd = ::inotify_add_watch(inotifyFd_.get(), path.c_str(), kWatchMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC || err == EMFILE || err == ENFILE) {
        limitErrno_ = err;
        return Error("the system's limit of watched directories is reached (" + LimitOf(err).setting + ")",
                     Error::Kind::kWatchLimit);
      }
      return ErrnoError(err, err == ENOENT || err == ENOTDIR ? Error::Kind::kNotFound : Error::Kind::kGeneric);
    }
    // The same directory under another spelling shares the watch; the list
    // keeps the newest spelling, which events then carry.
    if (auto it = pathsByWd_.find(wd); it != pathsByWd_.end() && it->second != path) wdsByPath_.erase(it->second);
    pathsByWd_[wd] = path;
    wdsByPath_[path] = wd;
    return Ok();
  }

  Result<void> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = wdsByPath_.find(path);
    if (it == wdsByPath_.end()) return Error("can't remove non-existent watch: " + path, Error::Kind::kNotWatched);
    int wd = it->second;
    wdsByPath_.erase(it);
    pathsByWd_.erase(wd);
    if (::inotify_rm_watch(inotifyFd_.get(), wd) != 0) {
      int err = errno;
      // The kernel dropped the watch already (the directory went away) and
      // its IN_IGNORED has not been read yet.
      if (err == EINVAL) return Error("can't remove non-existent watch: " + path, Error::Kind::kNotWatched);
      return ErrnoError(err);
    }
    return Ok();
  }

  std::vector<std::string> WatchList() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> paths;
    paths.reserve(wdsByPath_.size());
    for (const auto& [path, wd] : wdsByPath_) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    queue_.Close();
    wake_.Signal();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    inotifyFd_.reset();
    wake_ = Wakeup();
  }

  Notice Next(const Context& ctx) override { return queue_.Next(ctx); }

  std::optional<WatchLimit> ReachedLimit() const override {
    int err = 0;
    {
      std::lock_guard lock(mu_);
      err = limitErrno_;
    }
    if (err == 0) return std::nullopt;
    return LimitOf(err);
  }

 private:
  void Read();
  void Dispatch(const struct inotify_event& ev);
  uint32_t OpsOf(uint32_t mask, const std::string& path);

  UniqueFd inotifyFd_;     // closed by Close, under mu_
  Wakeup wake_;            // ends the reader's poll on Close
  mutable std::mutex mu_;  // guards closed_, limitErrno_, both watch tables and the closing of inotifyFd_
  bool closed_ = false;
  int limitErrno_ = 0;  // of the latest refusal for a limit
  std::unordered_map<int, std::string> pathsByWd_;
  std::unordered_map<std::string, int> wdsByPath_;
  NoticeQueue queue_;
  WriteThrottle throttle_;  // reader thread only
  std::jthread reader_;     // last: started after everything it uses
};

void InotifyNotifier::Read() {
  platform::SetThreadName("halvo-inotify");
  alignas(struct inotify_event) char buffer[64 * 1024];
  // The reader is joined before either descriptor closes.
  const int inotifyFd = inotifyFd_.get();
  struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  while (!queue_.Closed()) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      queue_.PushError(ErrnoError("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;  // woken by Close
    if ((fds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      queue_.PushError(ErrnoError("read", errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
      Dispatch(*ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

void InotifyNotifier::Dispatch(const struct inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    queue_.PushError(Error("event queue overflow: changes were lost"), true);
    return;
  }
  std::string dir;
  bool parentWatched = false;
  {
    std::lock_guard lock(mu_);
    auto it = pathsByWd_.find(ev.wd);
    if (it == pathsByWd_.end()) return;  // removed meanwhile
    dir = it->second;
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch: the directory was removed or unmounted.
      wdsByPath_.erase(dir);
      pathsByWd_.erase(it);
      return;
    }
    parentWatched = wdsByPath_.count(ParentOf(dir)) != 0;
  }
  std::string path = dir;
  if (ev.len > 0 && ev.name[0] != '\0') {
    if (path.empty() || path.back() != '/') path += '/';
    path += ev.name;
  } else if (parentWatched) {
    // A change of the watched directory itself is reported by its parent too.
    return;
  }
  uint32_t ops = OpsOf(ev.mask, path);
  if (ops != 0) (void)queue_.PushEvent(Event{std::move(path), ops});
}

uint32_t InotifyNotifier::OpsOf(uint32_t mask, const std::string& path) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  if ((mask & IN_MODIFY) && throttle_.OnModify(path, WriteThrottle::Clock::now())) ops |= kWrite;
  if ((mask & IN_CLOSE_WRITE) && throttle_.OnCloseWrite(path)) ops |= kWrite;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) throttle_.Forget(path);
  return ops;
}

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier(const NotifierOptions& options) {
  UniqueFd inotifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFd) return ErrnoError("inotify_init1", errno);
  auto wake = Wakeup::Open();
  if (!wake) return wake.error();
  return std::unique_ptr<Notifier>(std::make_unique<InotifyNotifier>(std::move(inotifyFd), std::move(*wake), options));
}

}  // namespace halvo::watch
