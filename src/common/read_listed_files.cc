// HashFilesToRead: the reads after a settling walk, from its list of the
// files the hash cache could not vouch for, without listing a directory.
#include <fmt/printf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/fs_walk.h"
#include "common/platform/thread_name.h"
#include "common/spin_then_block_mutex.h"
#include "common/unique_fd.h"
#include "common/walk_diagnostic.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {


// A directory below the folder, opened element by element from the
// folder's descriptor with links refused. The directories on the way stay
// open while the files that follow are below them too, as they mostly are
// (they come in walk order): the next directory is opened from the deepest
// one it shares with the last.
class DirectoryCursor {
 public:
  explicit DirectoryCursor(int rootFd) : rootFd_(rootFd) {}
  DirectoryCursor(const DirectoryCursor&) = delete;
  DirectoryCursor& operator=(const DirectoryCursor&) = delete;

  // The open directory `dir` ("" for the folder), or -1 with errno set.
  int Enter(std::string_view dir) {
    size_t depth = 0;  // elements shared with the directory entered last
    size_t start = 0;
    while (depth < open_.size() && start < dir.size()) {
      size_t end = dir.find('/', start);
      if (end == std::string_view::npos) end = dir.size();
      if (dir.substr(start, end - start) != open_[depth].name) break;
      ++depth;
      start = end + 1;
    }
    CloseFrom(depth);
    while (start < dir.size()) {
      size_t end = dir.find('/', start);
      if (end == std::string_view::npos) end = dir.size();
      std::string name(dir.substr(start, end - start));
      start = end + 1;
      const int at = open_.empty() ? rootFd_ : open_.back().fd.get();
      UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return -1;
      open_.push_back(Element{std::move(name), std::move(fd)});
    }
    return open_.empty() ? rootFd_ : open_.back().fd.get();
  }

 private:
  struct Element {
    std::string name;
    UniqueFd fd;
  };

  void CloseFrom(size_t depth) { open_.resize(std::min(depth, open_.size())); }

  const int rootFd_;
  std::vector<Element> open_;  // from the folder down
};

// The readers of HashFilesToRead: each takes the next run of files by their
// place in the list (no lock for that) and gathers its results, inserted a
// run at a time under the map's lock.
class ListReader {
 public:
  ListReader(const Context& ctx, const std::string& cleanFolder, int rootFd,
             const std::function<void(const std::string&)>& callback, const FileSizeMap& sizes,
             const FilesToRead& toRead, FileHashMap& out, KnownHashes* known)
      : ctx_(ctx),
        cleanFolder_(cleanFolder),
        rootFd_(rootFd),
        callback_(callback),
        sizes_(sizes),
        toRead_(toRead),
        out_(out),
        known_(known) {}

  Result<void> Run(int slots) {
    const size_t workers = std::min<size_t>(static_cast<size_t>(slots < 1 ? 1 : slots), toRead_.size());
    run_ = std::clamp<size_t>(toRead_.size() / (workers * 8), 1, kLongestRun);
    {
      std::vector<std::jthread> helpers;
      for (size_t i = 1; i < workers; ++i) {
        try {
          helpers.emplace_back([this] {
            platform::SetThreadName("halvo-scan");
            Work();
          });
        } catch (const std::system_error&) {
          break;  // out of threads: the workers there are carry on
        }
      }
      Work();
    }  // joins the helpers
    if (canceled_.load()) return ctx_.Err();
    return Ok();
  }

 private:
  void Work() {
    DirectoryCursor cursor(rootFd_);
    std::string path, name;
    std::vector<std::pair<uint32_t, std::string>> done;
    std::vector<struct stat> after;  // of each of done, for `known`
    for (size_t n = 0, runEnd = 0;; ++n) {
      if (n == runEnd) {
        insert(done, after);
        n = next_.fetch_add(run_);
        runEnd = std::min(n + run_, toRead_.size());
      }
      if (n >= toRead_.size()) break;
      if (ctx_.Done()) {
        canceled_.store(true);
        break;
      }
      const uint32_t index = toRead_[n];
      const std::string_view key = sizes_.key(index);
      path.assign(cleanFolder_ == "." ? std::string_view() : std::string_view(cleanFolder_));
      if (!path.empty() && path != "/") path += '/';
      path.append(key);
      if (callback_) callback_(path);
      struct stat st {};
      auto hash = readOne(cursor, key, path, name, st);
      if (!hash) {
        // A file cut short by the run's end is no file's fault.
        if (!ctx_.Done()) WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", path, hash.error().text()));
        continue;
      }
      done.emplace_back(index, std::move(*hash));
      if (known_) after.push_back(st);
    }
    insert(done, after);
  }

  Result<std::string> readOne(DirectoryCursor& cursor, std::string_view key, const std::string& path,
                              std::string& name, struct stat& after) {
    const size_t slash = key.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
    name.assign(slash == std::string_view::npos ? key : key.substr(slash + 1));
    const int dirFd = cursor.Enter(dir);
    if (dirFd < 0) return ErrnoError("open " + path, errno);
    return XXHashAt(dirFd, name, path, known_ ? &after : nullptr, &ctx_);
  }

  // `known` learns the batch in one call, and the map takes it under one
  // lock; what could not be stored is said after it.
  void insert(std::vector<std::pair<uint32_t, std::string>>& done, std::vector<struct stat>& after) {
    if (known_ && !done.empty()) {
      std::vector<KnownHashes::Reading> readings(done.size());
      for (size_t i = 0; i < done.size(); ++i) {
        readings[i] = KnownHashes::Reading{sizes_.key(done[i].first), done[i].second, after[i]};
      }
      known_->HashedAll(readings.data(), readings.size());
      after.clear();
    }
    std::vector<std::pair<uint32_t, std::string>> failed;
    {
      std::lock_guard lock(outMu_);
      for (const auto& [index, hash] : done) {
        try {
          out_.emplace_new(sizes_.key(index), hash);  // none is there yet
        } catch (const std::exception& e) {
          failed.emplace_back(index, e.what());
        }
      }
    }
    for (const auto& [index, what] : failed) {
      WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", JoinPath(cleanFolder_, sizes_.key(index)), what));
    }
    done.clear();
  }

  // Each reader takes a run of files that follow each other in the list
  // (and mostly share a directory), and hands their hashes over together
  // when the run is done: the hash cache then learns them in the list's
  // order, which is the order the next walk meets them in. Runs are short
  // enough for a short list of large files to be shared out too.
  static constexpr size_t kLongestRun = 64;
  size_t run_ = 1;
  const Context& ctx_;
  const std::string& cleanFolder_;
  const int rootFd_;
  const std::function<void(const std::string&)>& callback_;
  const FileSizeMap& sizes_;
  const FilesToRead& toRead_;
  FileHashMap& out_;
  KnownHashes* const known_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> canceled_{false};
  SpinThenBlockMutex outMu_;  // guards out_
};

}  // namespace

Result<void> HashFilesToRead(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                             const std::function<void(const std::string&)>& callback, const FileSizeMap& sizes,
                             const FilesToRead& toRead, FileHashMap& out, KnownHashes* known) {
  if (toRead.empty()) return Ok();
  if (ctx.Done()) return ctx.Err();
  const std::string cleanFolder = CleanPath(folderPath);
  // The walk never enters a folder that is a link: nor does this.
  UniqueFd root(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    WriteDiagnostic(fmt::sprintf("Skipping %s due to error: %s\n", folderPath,
                                 ErrnoError("open " + folderPath, errno).text()));
    return Ok();
  }
  return ListReader(ctx, cleanFolder, root.get(), callback, sizes, toRead, out, known).Run(maxConcurrency);
}

}  // namespace halvo
