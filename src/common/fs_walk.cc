#include "common/fs_walk.h"

#include <fmt/printf.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/clean_path.h"
#include "common/local_time.h"
#include "common/spin_then_block_mutex.h"
#include "common/writer.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {

// The walk's diagnostics go straight to standard error, not through the
// logger, one write per line so lines of concurrent walks do not interleave.
void WriteDiagnostic(const std::string& message) { (void)StderrWriter()->Write(LocalTimestampPrefix() + message); }

Result<void> RunProcessor(const FileProcessor& processor, const DirEntry& entry) {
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
// wake-ups per file, which cost more than hashing a small file).
class SharedWalk {
 public:
  SharedWalk(const Context& ctx, const std::string& folderPath, int slots, const FileProcessor& processor)
      : ctx_(ctx), slots_(slots < 1 ? 1 : slots), processor_(processor), walker_(folderPath) {}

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
    std::vector<std::string> diagnostics;
    for (;;) {
      std::optional<DirEntry> file = Take(diagnostics);
      for (const auto& line : diagnostics) WriteDiagnostic(line);
      diagnostics.clear();
      if (!file) return;
      if (auto r = RunProcessor(processor_, *file); !r) {
        WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", file->path, r.error().text()));
      }
    }
  }

  // The next regular file, or nothing once the walk is over. Lines for
  // skipped directories are collected for writing after the lock is left.
  std::optional<DirEntry> Take(std::vector<std::string>& diagnostics) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    if (ctx_.Done()) return Stop(ctx_.Err());
    for (;;) {
      auto step = walker_.Next();
      if (!step) return Stop(step.error());
      switch (step->kind) {
        case WalkStep::Kind::kEnd:
          stopped_ = true;
          return std::nullopt;
        case WalkStep::Kind::kUnreadable:
          diagnostics.push_back(fmt::sprintf("Skipping %s due to error: %s\n", step->path, step->error.text()));
          continue;
        case WalkStep::Kind::kEntry:
          if (step->entry.type != EntryType::kRegular) continue;
          ++taken_;
          StartHelperIfUseful();
          return std::move(step->entry);
      }
    }
  }

  std::nullopt_t Stop(Error error) {
    stopped_ = true;
    failure_ = std::move(error);
    return std::nullopt;
  }

  // Under the lock: one more worker while there are files and free slots.
  void StartHelperIfUseful() {
    int workers = static_cast<int>(helpers_.size()) + 1;  // with the calling thread
    if (workers >= slots_ || taken_ < workers) return;
    try {
      helpers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "halvo-scan");
        Work();
      });
    } catch (const std::system_error&) {
      // Out of threads: the workers there are carry on.
    }
  }

  const Context& ctx_;
  const int slots_;
  const FileProcessor& processor_;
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

// Runs the bounded walk with `measure` per file and keeps its successes in
// `out`, one locked insert each.
template <typename Map, typename Measure>
Result<void> Inventory(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, Map& out, Measure measure) {
  SpinThenBlockMutex outMu;
  const std::string cleanFolder = CleanPath(folderPath);
  return processFilesConcurrently(ctx, folderPath, maxConcurrency,
                                  [&](const std::string& path, const DirEntry&) -> Result<void> {
                                    if (callback) callback(path);
                                    auto value = measure(path);
                                    if (!value) return value.error();
                                    std::string key = TrimFolder(cleanFolder, path);
                                    std::lock_guard lock(outMu);
                                    out[std::move(key)] = std::move(*value);
                                    return Ok();
                                  });
}

Result<int64_t> SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Result<void> processFilesConcurrently(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                      const FileProcessor& processor) {
  return SharedWalk(ctx, folderPath, maxConcurrency, processor).Run();
}

std::string RelativePath(const std::string& folderPath, const std::string& path) {
  return TrimFolder(CleanPath(folderPath), path);
}

Result<void> FileSizes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, FileSizeMap& out) {
  return Inventory(ctx, folderPath, maxConcurrency, callback, out, SizeOf);
}

Result<void> FileHashes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                        const std::function<void(const std::string&)>& callback, FileHashMap& out) {
  return Inventory(ctx, folderPath, maxConcurrency, callback, out, XXHash);
}

Result<std::vector<std::string>> ListAllPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    TreeWalker walker(path);
    for (;;) {
      auto step = walker.Next();
      if (!step) return step.error();
      if (step->kind == WalkStep::Kind::kEnd) break;
      if (step->kind == WalkStep::Kind::kUnreadable) return step->error;
      if (step->entry.type == EntryType::kDirectory) all.push_back(CleanPath(step->entry.path));
    }
  }
  return all;
}

}  // namespace halvo
