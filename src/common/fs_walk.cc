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
#include "common/platform/thread_name.h"
#include "common/spin_then_block_mutex.h"
#include "common/unique_fd.h"
#include "common/walk_diagnostic.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {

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
