#include "common/fs_walk.h"

#include <fmt/printf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/local_time.h"
#include "common/platform/thread_name.h"
#include "common/spin_then_block_mutex.h"
#include "common/unique_fd.h"
#include "common/writer.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {

// The walk's diagnostics go straight to standard error, not through the
// logger, one write per line so lines of concurrent walks do not interleave.
void WriteDiagnostic(const std::string& message) { (void)StderrWriter()->Write(LocalTimestampPrefix() + message); }

template <typename Processor>
Result<void> RunProcessor(Processor& processor, const DirEntry& entry) {
  try {
    return processor(entry.path, entry);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

// The walk shared by up to `slots` workers: a worker that is free advances
// the walk under the lock to the next regular file and processes it. A free
// worker is a free slot, so at most `slots` files are processed at once and
// the walk is never further ahead of the finished files than that, without
// handing every file from a walking thread to a worker and back (two thread
// wake-ups per file, which cost more than hashing a small file). Each worker
// keeps one WalkStep whose strings the walk refills, so taking a file
// allocates nothing, and its own processor from `makeWorker`; a processor
// with Finish() has it called when its worker ends.
template <typename MakeWorker>
class SharedWalk {
 public:
  // With `chunk` above 1 a worker takes up to that many files at once and
  // hands them to its processor's Chunk(steps, count): for work as short as
  // a stat, where one lock per file would cost more than the file.
  SharedWalk(const Context& ctx, const std::string& folderPath, int slots, const MakeWorker& makeWorker,
             const WalkFilter* filter = nullptr, size_t chunk = 1)
      : ctx_(ctx),
        slots_(slots < 1 ? 1 : slots),
        chunk_(chunk < 1 ? 1 : chunk),
        makeWorker_(makeWorker),
        walker_(folderPath, /*readAhead=*/true, filter) {}

  // Runs the walk on the calling thread and on helpers started as files are
  // found; returns after all of them have finished.
  Result<void> Run() {
    Work();
    std::vector<std::jthread> helpers;
    {
      std::lock_guard lock(mu_);
      helpers = std::move(helpers_);
    }
    helpers.clear();  // joins; no helper is started once the walk has stopped
    if (failure_) return *failure_;
    return Ok();
  }

 private:
  void Work() {
    auto processor = makeWorker_();
    std::vector<WalkStep> steps(chunk_);
    std::vector<std::string> diagnostics;
    for (;;) {
      size_t taken = Take(steps, diagnostics);
      for (const auto& line : diagnostics) WriteDiagnostic(line);
      diagnostics.clear();
      if (taken == 0) break;
      if constexpr (requires { processor.Chunk(steps, taken); }) {
        processor.Chunk(steps, taken);
      } else {
        for (size_t i = 0; i < taken; ++i) {
          const WalkStep& step = steps[i];
          if (auto r = RunProcessor(processor, step.entry); !r) {
            // A file cut short by the run's end is no file's fault.
            if (ctx_.Done()) continue;
            WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", step.entry.path, r.error().text()));
          }
        }
      }
    }
    if constexpr (requires { processor.Finish(); }) processor.Finish();
  }

  // Fills `steps` with up to chunk_ next regular files; how many, 0 once the
  // walk is over. Lines for skipped directories are collected for writing
  // after the lock is left.
  size_t Take(std::vector<WalkStep>& steps, std::vector<std::string>& diagnostics) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    if (stopped_) return 0;
    if (ctx_.Done()) return Stop(ctx_.Err());
    while (n < chunk_) {
      WalkStep& step = steps[n];
      if (auto r = walker_.Next(step); !r) {
        Stop(r.error());
        break;
      }
      if (step.kind == WalkStep::Kind::kEnd) {
        stopped_ = true;
        break;
      }
      if (step.kind == WalkStep::Kind::kUnreadable) {
        diagnostics.push_back(fmt::sprintf("Skipping %s due to error: %s\n", step.path, step.error.text()));
        continue;
      }
      if (step.entry.type != EntryType::kRegular) continue;
      ++n;
    }
    if (n > 0) {
      taken_ += static_cast<int>(n);
      StartHelperIfUseful();
    }
    return n;
  }

  size_t Stop(Error error) {
    stopped_ = true;
    failure_ = std::move(error);
    return 0;
  }

  // Under the lock: one more worker while there are files and free slots.
  void StartHelperIfUseful() {
    int workers = static_cast<int>(helpers_.size()) + 1;  // with the calling thread
    if (workers >= slots_ || taken_ < workers) return;
    try {
      helpers_.emplace_back([this] {
        platform::SetThreadName("halvo-scan");
        Work();
      });
    } catch (const std::system_error&) {
      // Out of threads: the workers there are carry on.
    }
  }

  const Context& ctx_;
  const int slots_;
  const size_t chunk_;
  const MakeWorker& makeWorker_;
  SpinThenBlockMutex mu_;  // guards everything below
  TreeWalker walker_;
  bool stopped_ = false;
  std::optional<Error> failure_;
  int taken_ = 0;
  std::vector<std::jthread> helpers_;
};

std::string TrimFolder(const std::string& cleanFolder, const std::string& path) {
  size_t start = 0;
  if (path.compare(0, cleanFolder.size(), cleanFolder) == 0 &&
      (cleanFolder == "/" || path.size() == cleanFolder.size() || path[cleanFolder.size()] == '/')) {
    start = cleanFolder.size();
  }
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  return path.substr(start);
}

// One worker's share of an inventory: it measures a file and gathers a few
// results, then inserts them one after another, taking the map's lock for
// each insert. The map's memory then stays with one processor for a while
// instead of moving between processors with every file.
template <typename Map, typename Measure>
class InventoryWorker {
 public:
  InventoryWorker(Map& out, SpinThenBlockMutex& outMu, const std::function<void(const std::string&)>& callback,
                  const std::string& cleanFolder, Measure measure)
      : out_(out), outMu_(outMu), callback_(callback), cleanFolder_(cleanFolder), measure_(measure) {
    pending_.reserve(kBatch);
  }

  Result<void> operator()(const std::string& path, const DirEntry& entry) {
    if (callback_) callback_(path);
    std::string key = TrimFolder(cleanFolder_, path);
    auto value = measure_(entry, key);
    if (!value) return value.error();
    pending_.emplace_back(std::move(key), std::move(*value));
    if (pending_.size() == kBatch) Finish();
    return Ok();
  }

  // Inserts what is gathered; the walk calls it when the worker ends.
  void Finish() {
    for (auto& [key, value] : pending_) {
      try {
        std::lock_guard lock(outMu_);
        out_.insert_or_assign(std::move(key), std::move(value));
      } catch (const std::exception& e) {
        WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", JoinPath(cleanFolder_, key), e.what()));
      }
    }
    pending_.clear();
  }

 private:
  static constexpr size_t kBatch = 64;
  Map& out_;
  SpinThenBlockMutex& outMu_;
  const std::function<void(const std::string&)>& callback_;
  const std::string& cleanFolder_;
  Measure measure_;
  std::vector<std::pair<std::string, typename Map::mapped_type>> pending_;
};

// Runs the bounded walk with `measure` per file and keeps its successes in `out`.
template <typename Map, typename Measure>
Result<void> Inventory(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, Map& out, Measure measure,
                       const WalkFilter* filter) {
  SpinThenBlockMutex outMu;
  const std::string cleanFolder = CleanPath(folderPath);
  auto makeWorker = [&] { return InventoryWorker<Map, Measure>(out, outMu, callback, cleanFolder, measure); };
  return SharedWalk<decltype(makeWorker)>(ctx, folderPath, maxConcurrency, makeWorker, filter).Run();
}

// The size, links followed, as stat reports it; `known` learns the status.
Result<int64_t> SizeOf(const DirEntry& entry, const std::string& key, KnownHashes* known) {
  struct stat st {};
  if (::fstatat(entry.AtFd(), entry.AtName().c_str(), &st, 0) != 0) {
    return ErrnoError("stat " + entry.path, errno);
  }
  if (known) known->Seen(key, st);
  return static_cast<int64_t>(st.st_size);
}

// The hash `known` gives, or the content's, which `known` then learns.
Result<std::string> HashOf(const Context& ctx, const DirEntry& entry, const std::string& key, KnownHashes* known) {
  if (!known) return XXHashAt(entry.AtFd(), entry.AtName(), entry.path, nullptr, &ctx);
  std::string hash;
  if (known->Known(key, hash)) return hash;
  struct stat after {};
  auto made = XXHashAt(entry.AtFd(), entry.AtName(), entry.path, &after, &ctx);
  if (made) known->Hashed(key, *made, after);
  return made;
}

// One worker's share of the settling walk: it takes a few files of the
// walk at once, stats them, asks `known` about all of them in one call (one
// lock for the lot), and gathers the results in one buffer of its own (no
// allocation per file), inserted into the maps a batch at a time.
class SettlingWorker {
 public:
  // Two locks, so that one worker can fill the sizes while another fills
  // the hashes: at a million entries an insert costs a few cache misses.
  struct Maps {
    FileSizeMap& sizes;
    FileHashMap& hashes;
    FilesToRead& toRead;
    SpinThenBlockMutex sizesMu;  // guards sizes and toRead
    SpinThenBlockMutex hashesMu;  // guards hashes
  };
  static constexpr size_t kChunk = 32;

  SettlingWorker(const Context& ctx, Maps& maps, const std::function<void(const std::string&)>& callback,
                 const std::string& cleanFolder, KnownHashes* known)
      : ctx_(ctx), maps_(maps), callback_(callback), cleanFolder_(cleanFolder), known_(known), sightings_(kChunk) {
    pending_.reserve(kBatch);
  }

  void Chunk(const std::vector<WalkStep>& steps, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < count; ++i) {
      const DirEntry& entry = steps[i].entry;
      if (callback_) callback_(entry.path);
      KnownHashes::Sighting& s = sightings_[seen];
      if (::fstatat(entry.AtFd(), entry.AtName().c_str(), &s.st, 0) != 0) {
        if (!ctx_.Done()) {
          WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", entry.path,
                                       ErrnoError("stat " + entry.path, errno).text()));
        }
        continue;
      }
      s.relativePath = std::string_view(entry.path).substr(KeyStart(cleanFolder_, entry.path));
      s.known = false;
      ++seen;
    }
    if (known_ && seen > 0) known_->SeenKnown(sightings_.data(), seen);
    for (size_t i = 0; i < seen; ++i) {
      const KnownHashes::Sighting& s = sightings_[i];
      pending_.push_back(Pending{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(s.relativePath.size()),
                                 static_cast<int64_t>(s.st.st_size), s.known});
      text_.append(s.relativePath);
      if (s.known) text_.append(s.hash);
    }
    if (pending_.size() + kChunk > kBatch) Finish();
  }

  // Inserts what is gathered, each map under its lock for the whole batch;
  // the walk calls it when the worker ends.
  void Finish() {
    std::vector<std::string> failed;
    {
      std::lock_guard lock(maps_.sizesMu);
      for (Pending& p : pending_) {
        try {
          // A walk meets each path once (TreeWalker), so nothing is looked up.
          const size_t index = maps_.sizes.emplace_new(Key(p), p.size);
          if (!p.settled) maps_.toRead.push_back(static_cast<uint32_t>(index));
        } catch (const std::exception& e) {
          p.settled = false;
          failed.push_back(fmt::sprintf("Error processing file %s: %s\n", JoinPath(cleanFolder_, Key(p)), e.what()));
        }
      }
    }
    {
      std::lock_guard lock(maps_.hashesMu);
      for (const Pending& p : pending_) {
        if (!p.settled) continue;
        try {
          maps_.hashes.emplace_new(Key(p), std::string_view(text_.data() + p.offset + p.length, kHashLength));
        } catch (const std::exception& e) {
          failed.push_back(fmt::sprintf("Error processing file %s: %s\n", JoinPath(cleanFolder_, Key(p)), e.what()));
        }
      }
    }
    for (const auto& line : failed) WriteDiagnostic(line);
    pending_.clear();
    text_.clear();
  }

  // Where the path below the folder begins in a path of the walk.
  static size_t KeyStart(const std::string& cleanFolder, std::string_view path) {
    size_t start = 0;
    if (path.compare(0, cleanFolder.size(), cleanFolder) == 0 &&
        (cleanFolder == "/" || path.size() == cleanFolder.size() || path[cleanFolder.size()] == '/')) {
      start = cleanFolder.size();
    }
    while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
    return start;
  }

 private:
  static constexpr size_t kBatch = 256;
  static constexpr size_t kHashLength = 16;
  struct Pending {
    uint32_t offset;  // of the key in text_, the hash (when settled) right after it
    uint32_t length;
    int64_t size;
    bool settled;
  };
  std::string_view Key(const Pending& p) const { return std::string_view(text_.data() + p.offset, p.length); }

  const Context& ctx_;
  Maps& maps_;
  const std::function<void(const std::string&)>& callback_;
  const std::string& cleanFolder_;
  KnownHashes* const known_;
  std::vector<KnownHashes::Sighting> sightings_;
  std::string text_;
  std::vector<Pending> pending_;
};

// A directory below the folder, opened element by element from the
// folder's descriptor with links refused. The directories on the way stay
// open while the files that follow are below them too, as they mostly are
// (they come in walk order): the next directory is opened from the deepest
// one it shares with the last.
class DirectoryCursor {
 public:
  explicit DirectoryCursor(int rootFd) : rootFd_(rootFd) {}
  ~DirectoryCursor() { CloseFrom(0); }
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
      const int at = open_.empty() ? rootFd_ : open_.back().fd;
      const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      open_.push_back(Element{std::move(name), fd});
    }
    return open_.empty() ? rootFd_ : open_.back().fd;
  }

 private:
  struct Element {
    std::string name;
    int fd;
  };

  void CloseFrom(size_t depth) {
    while (open_.size() > depth) {
      ::close(open_.back().fd);
      open_.pop_back();
    }
  }

  const int rootFd_;
  std::vector<Element> open_;  // from the folder down
};

// The readers of HashFilesToRead: each takes the next file by its place in
// the list (no lock for that) and gathers its results, inserted a few at a
// time under the map's lock.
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
    for (;;) {
      const size_t n = next_.fetch_add(1);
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
      auto hash = readOne(cursor, key, path, name);
      if (!hash) {
        // A file cut short by the run's end is no file's fault.
        if (!ctx_.Done()) WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", path, hash.error().text()));
        continue;
      }
      done.emplace_back(index, std::move(*hash));
      if (done.size() == kBatch) insert(done);
    }
    insert(done);
  }

  Result<std::string> readOne(DirectoryCursor& cursor, std::string_view key, const std::string& path,
                              std::string& name) {
    const size_t slash = key.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
    name.assign(slash == std::string_view::npos ? key : key.substr(slash + 1));
    const int dirFd = cursor.Enter(dir);
    if (dirFd < 0) return ErrnoError("open " + path, errno);
    struct stat after {};
    auto made = XXHashAt(dirFd, name, path, known_ ? &after : nullptr, &ctx_);
    if (made && known_) known_->Hashed(key, *made, after);
    return made;
  }

  // One lock for the whole batch; what could not be stored is said after it.
  void insert(std::vector<std::pair<uint32_t, std::string>>& done) {
    std::vector<std::pair<uint32_t, std::string>> failed;
    {
      std::lock_guard lock(outMu_);
      for (const auto& [index, hash] : done) {
        try {
          out_.insert_or_assign(sizes_.key(index), hash);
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

  static constexpr size_t kBatch = 64;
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

Result<void> FileSizesSettlingHashes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                     const std::function<void(const std::string&)>& callback, FileSizeMap& sizes,
                                     FileHashMap& hashes, FilesToRead& toRead, const WalkFilter* filter,
                                     KnownHashes* known) {
  SettlingWorker::Maps maps{sizes, hashes, toRead, {}, {}};
  const std::string cleanFolder = CleanPath(folderPath);
  auto makeWorker = [&] { return SettlingWorker(ctx, maps, callback, cleanFolder, known); };
  return SharedWalk<decltype(makeWorker)>(ctx, folderPath, maxConcurrency, makeWorker, filter, SettlingWorker::kChunk)
      .Run();
}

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

Result<void> processFilesConcurrently(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                      const FileProcessor& processor) {
  auto make = [&] { return std::cref(processor); };
  return SharedWalk<decltype(make)>(ctx, folderPath, maxConcurrency, make).Run();
}

std::string RelativePath(const std::string& folderPath, const std::string& path) {
  return TrimFolder(CleanPath(folderPath), path);
}

Result<void> FileSizes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, FileSizeMap& out,
                       const WalkFilter* filter, KnownHashes* known) {
  auto measure = [known](const DirEntry& entry, const std::string& key) { return SizeOf(entry, key, known); };
  return Inventory(ctx, folderPath, maxConcurrency, callback, out, measure, filter);
}

Result<void> FileHashes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                        const std::function<void(const std::string&)>& callback, FileHashMap& out,
                        const WalkFilter* filter, KnownHashes* known) {
  auto measure = [&ctx, known](const DirEntry& entry, const std::string& key) {
    return HashOf(ctx, entry, key, known);
  };
  return Inventory(ctx, folderPath, maxConcurrency, callback, out, measure, filter);
}

Result<std::vector<std::string>> ListAllPaths(const std::vector<std::string>& paths, const WalkFilterSource& filterFor) {
  std::vector<std::string> all;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::shared_ptr<const WalkFilter> filter = filterFor ? filterFor(path) : nullptr;
    TreeWalker walker(path, /*readAhead=*/false, filter.get());
    WalkStep step;
    for (bool root = true;; root = false) {
      if (auto r = walker.Next(step); !r) return r.error();
      if (step.kind == WalkStep::Kind::kEnd) break;
      if (step.kind == WalkStep::Kind::kUnreadable) return step.error;
      if (step.entry.type != EntryType::kDirectory) continue;
      // Only the root can be unclean: the walk joins its clean form with names.
      all.push_back(root ? CleanPath(step.entry.path) : step.entry.path);
    }
  }
  return all;
}

}  // namespace halvo
