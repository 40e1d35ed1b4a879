#include "common/fs_walk.h"

#include <fmt/printf.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/clean_path.h"
#include "common/local_time.h"
#include "common/writer.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {

// The walk's diagnostics go straight to standard error, not through the
// logger, one write per line so lines of concurrent walks do not interleave.
void WriteDiagnostic(const std::string& message) { (void)StderrWriter()->Write(LocalTimestampPrefix() + message); }

// `size` slots and up to `size` worker threads, started as work arrives. A
// caller takes a slot (Acquire) before each Submit; the slot is freed when the
// task ends, so tasks queued or running never exceed `size`. The destructor
// waits for every submitted task and joins the workers.
class SlotPool {
 public:
  explicit SlotPool(int size) : size_(size < 1 ? 1 : size) {}
  ~SlotPool() {
    {
      std::unique_lock lock(mu_);
      drained_.wait(lock, [&] { return inUse_ == 0; });
      closing_ = true;
    }
    work_.notify_all();
    workers_.clear();  // joins
  }
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Waits for a free slot. False, with no slot taken, once `ctx` is done.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.Wait(freed_, lock, [&] { return inUse_ < size_; });
    if (ctx.Done()) return false;
    ++inUse_;
    return true;
  }

  // Runs `task` on a worker and frees the caller's slot when it ends.
  void Submit(std::function<void()> task) {
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      spawn = static_cast<int>(workers_.size()) < inUse_;
    }
    if (spawn) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // Out of threads: go on with the workers there are, or with this one.
        if (workers_.empty()) RunOneInline();
      }
    }
    work_.notify_one();
  }

 private:
  void RunOneInline() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    --inUse_;
    if (inUse_ == 0) drained_.notify_all();
  }

  void Work() {
    pthread_setname_np(pthread_self(), "halvo-scan");
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --inUse_;
      freed_.notify_one();
      if (inUse_ == 0) drained_.notify_all();
    }
  }

  const int size_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable_any freed_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  int inUse_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> workers_;  // only touched by the walking thread
};

Result<void> RunProcessor(const FileProcessor& processor, const DirEntry& entry) {
  try {
    return processor(entry.path, entry);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace

Result<void> processFilesConcurrently(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                      const FileProcessor& processor) {
  SlotPool pool(maxConcurrency);  // declared first: its destructor waits for the tasks
  TreeVisitor visitor;
  visitor.unreadable = [](const std::string& path, const Error& error) -> Result<void> {
    WriteDiagnostic(fmt::sprintf("Skipping %s due to error: %s\n", path, error.text()));
    return Ok();
  };
  visitor.visit = [&](const DirEntry& entry) -> Result<void> {
    if (entry.type != EntryType::kRegular) return Ok();
    if (!pool.Acquire(ctx)) return ctx.Err();
    pool.Submit([&processor, entry] {
      if (auto r = RunProcessor(processor, entry); !r) {
        WriteDiagnostic(fmt::sprintf("Error processing file %s: %s\n", entry.path, r.error().text()));
      }
    });
    return Ok();
  };
  return WalkTree(folderPath, visitor);
}

std::string RelativePath(const std::string& folderPath, const std::string& path) {
  std::string clean = CleanPath(folderPath);
  size_t start = 0;
  if (path.compare(0, clean.size(), clean) == 0 &&
      (clean == "/" || path.size() == clean.size() || path[clean.size()] == '/')) {
    start = clean.size();
  }
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  return path.substr(start);
}

namespace {

// Runs the bounded walk with `measure` per file and keeps its successes in
// `out`, one locked insert each.
template <typename Map, typename Measure>
Result<void> Inventory(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, Map& out, Measure measure) {
  std::mutex outMu;
  return processFilesConcurrently(ctx, folderPath, maxConcurrency,
                                  [&](const std::string& path, const DirEntry&) -> Result<void> {
                                    if (callback) callback(path);
                                    auto value = measure(path);
                                    if (!value) return value.error();
                                    std::string key = RelativePath(folderPath, path);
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
  TreeVisitor visitor;
  visitor.unreadable = [](const std::string&, const Error& error) -> Result<void> { return error; };
  visitor.visit = [&](const DirEntry& entry) -> Result<void> {
    if (entry.type == EntryType::kDirectory) all.push_back(CleanPath(entry.path));
    return Ok();
  };
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto r = WalkTree(path, visitor); !r) return r.error();
  }
  return all;
}

}  // namespace halvo
