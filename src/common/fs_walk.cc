#include "common/fs_walk.h"

#include <fmt/printf.h>
#include <fcntl.h>
#include <sys/stat.h>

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
  SharedWalk(const Context& ctx, const std::string& folderPath, int slots, const MakeWorker& makeWorker,
             const WalkFilter* filter = nullptr)
      : ctx_(ctx),
        slots_(slots < 1 ? 1 : slots),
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
    WalkStep step;
    std::vector<std::string> diagnostics;
    for (;;) {
      bool taken = Take(step, diagnostics);
      for (const auto& line : diagnostics) WriteDiagnostic(line);
      diagnostics.clear();
      if (!taken) break;
      if (auto r = RunProcessor(processor, step.entry); !r) {
        // A file cut short by the run's end is no file's fault.
        if (ctx_.Done()) continue;
        WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", step.entry.path, r.error().text()));
      }
    }
    if constexpr (requires { processor.Finish(); }) processor.Finish();
  }

  // Fills `step` with the next regular file; false once the walk is over.
  // Lines for skipped directories are collected for writing after the lock
  // is left.
  bool Take(WalkStep& step, std::vector<std::string>& diagnostics) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (ctx_.Done()) return Stop(ctx_.Err());
    for (;;) {
      if (auto r = walker_.Next(step); !r) return Stop(r.error());
      switch (step.kind) {
        case WalkStep::Kind::kEnd:
          stopped_ = true;
          return false;
        case WalkStep::Kind::kUnreadable:
          diagnostics.push_back(fmt::sprintf("Skipping %s due to error: %s\n", step.path, step.error.text()));
          continue;
        case WalkStep::Kind::kEntry:
          if (step.entry.type != EntryType::kRegular) continue;
          ++taken_;
          StartHelperIfUseful();
          return true;
      }
    }
  }

  bool Stop(Error error) {
    stopped_ = true;
    failure_ = std::move(error);
    return false;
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

}  // namespace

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
