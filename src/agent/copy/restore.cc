/*
 * Restores a device copy by listing it on one thread while several readers fetch the files found.
 * The lister fills a shared queue; each reader takes a file, streams it through a hash into the
 * target and places it under its name once the contents have been compared with the last scan.
 * Trouble with a single file becomes a difference in the report and the others go on, while a
 * target that cannot be opened, a failed listing or a stop becomes the result of RestoreCopy.
 */
#include "agent/copy/restore.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/remote/webdav_reader.h"
#include "common/platform/thread_name.h"
#include "common/xxhash_stream.h"

namespace halvo::copy {

namespace {

std::string Join(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// For dir docs, docs and docs/a match but docs2/a does not. An empty dir matches nothing.
bool AtOrBelow(const std::string& rel, const std::string& dir) {
  return !dir.empty() && (rel == dir || (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/'));
}

struct Restorer {
  const Context& ctx;
  const RestoreInputs& in;
  const remote::WebDavReader& reader;
  const RestoreTarget& target;
  JobReport& report;

  void Failed(const std::string& rel, int64_t size, const std::string& why) {
    report.Difference(CopyDifference{rel, copy_kind::kFailed, std::nullopt, size, why});
  }

  void One(const remote::RemoteFile& file) {
    // Relative to the backed-up folder, not to the listing's root, because the scan lookup and the
    // refusal below both use such paths. An empty file.path means that the requested path is
    // itself a file.
    const std::string rel = file.path.empty() ? Join(in.subPath) : (in.subPath.empty() ? file.path : Join(in.subPath) + "/" + file.path);
    int64_t got = 0;
    // Tops the bytes up to the listed size, so progress can reach its total: if a read of 100
    // bytes breaks off at 40, this adds the other 60. A file longer than listed adds nothing more.
    auto finish = [&] { report.AddDone(1, std::max<int64_t>(file.size - got, 0)); };
    if (AtOrBelow(rel, in.folderInsideTarget)) {
      finish();
      return Failed(rel, file.size, "refused: it would be written into the backed-up folder");
    }
    auto placed = target.Begin(Split(rel));
    if (!placed) {
      finish();
      return Failed(rel, file.size, placed.error().text());
    }
    XXHashStream hash;
    auto read = reader.Read(ctx, in.copy.devicePath, rel, [&](std::string_view piece) -> Result<void> {
      hash.Update(piece);
      got += static_cast<int64_t>(piece.size());
      report.AddDone(0, static_cast<int64_t>(piece.size()));
      return (*placed)->Write(piece);
    });
    finish();
    if (!read) {
      // A read cut short by a stop says nothing about the file, so it is not reported as a
      // difference.
      if (ctx.Done()) return;
      return Failed(rel, file.size, read.error().text());
    }
    std::optional<int64_t> deviceTime = file.lastModified ? file.lastModified : *read;
    std::optional<int64_t> deviceTimeNs;
    if (deviceTime) deviceTimeNs = *deviceTime * 1000000000;
    std::optional<HashCache::Entry> sent;
    if (in.lastScan) {
      if (auto index = in.lastScan->IndexOf(rel)) sent = in.lastScan->EntryAt(*index);
    }
    // Contents that differ from what was sent are kept under a separate name with the device's
    // time, as the scan's time belongs to other contents.
    if (sent && hash.Digest() != sent->hash) {
      if (auto kept = (*placed)->Place(deviceTimeNs, ".mismatch"); !kept) return Failed(rel, file.size, kept.error().text());
      return report.Difference(CopyDifference{rel, copy_kind::kMismatch, sent->identity.size, got,
                                              "XXH64 " + HashText(hash.Digest()) + ", sent " + HashText(sent->hash) +
                                                  "; kept as " + rel + ".mismatch"});
    }
    // The scan's time is preferred for its nanoseconds; the device's comes in whole seconds.
    auto done = (*placed)->Place(sent ? std::optional<int64_t>(sent->identity.mtimeNs) : deviceTimeNs);
    if (!done) return Failed(rel, file.size, done.error().text());
    report.Count(copy_kind::kRestored);
  }
};

}  // namespace

Result<void> RestoreCopy(const Context& ctx, const RestoreInputs& in, JobReport& report) {
  remote::WebDavReader reader(in.copy.serverURL);
  const std::string root = in.copy.devicePath + (in.subPath.empty() ? "" : "/" + Join(in.subPath));
  // The listing goes on beside the reads, into a queue without bound, so it
  // never waits for them: a listing held open while the largest file is
  // read would time out.
  struct Listed {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<remote::RemoteFile> files;
    std::optional<Result<void>> walked;
  } listed;
  // A context of its own lets the listing be cancelled while the job itself is not stopped.
  Context listCtx = ctx.WithCancel();
  std::jthread lister([&] {
    platform::SetThreadName("copy-list");
    auto walked = reader.Walk(listCtx, root, [&](const remote::RemoteFile& file) -> Result<void> {
      report.AddTotals(1, file.size);
      {
        std::lock_guard lock(listed.mu);
        listed.files.push_back(file);
      }
      listed.cv.notify_one();
      return Ok();
    });
    {
      // Set under the lock, so a reader between its check and its wait cannot miss the end of the
      // listing.
      std::lock_guard lock(listed.mu);
      listed.walked = std::move(walked);
    }
    listed.cv.notify_all();
  });
  auto next = [&]() -> std::optional<remote::RemoteFile> {
    std::unique_lock lock(listed.mu);
    if (!ctx.Wait(listed.cv, lock, [&] { return !listed.files.empty() || listed.walked.has_value(); })) return std::nullopt;
    // An empty queue here means the listing has ended. Files queued before that are still handed
    // out, even if the listing failed.
    if (listed.files.empty()) return std::nullopt;
    remote::RemoteFile file = std::move(listed.files.front());
    listed.files.pop_front();
    return file;
  };

  // The target is made once the listing has found a file: a copy that is
  // not there leaves no folder behind.
  bool anyFile = false;
  {
    std::unique_lock lock(listed.mu);
    (void)ctx.Wait(listed.cv, lock, [&] { return !listed.files.empty() || listed.walked.has_value(); });
    anyFile = !listed.files.empty();
  }
  Result<void> opened;
  if (anyFile && !ctx.Done()) {
    auto target = RestoreTarget::Open(in.target);
    if (!target) {
      opened = target.error();
    } else {
      Restorer restorer{ctx, in, reader, **target, report};
      // Each reader takes the next file itself: handing files to workers
      // one by one cost two thread wake-ups a file, as much as a small read.
      std::vector<std::jthread> readers;
      auto work = [&] {
        while (auto file = next()) restorer.One(*file);
      };
      for (int i = 0; i < std::max(in.readers, 1); ++i) {
        try {
          readers.emplace_back([&] {
            platform::SetThreadName("copy-read");
            work();
          });
        } catch (const std::system_error&) {
          // The readers already started carry on with the whole queue; if there are none, the
          // calling thread does the work below.
          break;
        }
      }
      if (readers.empty()) work();
    }  // joins the readers
  }
  // Matters when the target could not be opened: the listing would otherwise run to its end for
  // nothing. After the join, listed.walked can be read without the lock.
  listCtx.Cancel();
  lister.join();
  // Checked ahead of the listing's result, which may merely be the error of the cancel above.
  if (!opened) return opened;
  if (ctx.Done()) return ctx.Err();
  Result<void> walked = listed.walked.value_or(Ok());
  if (!walked) {
    if (walked.error().Is(Error::Kind::kNotFound) && !in.subPath.empty()) {
      return Error("the device's copy has no " + Join(in.subPath));
    }
    return walked;
  }
  // The lister has been joined, so the totals no longer grow; the same figures are written back,
  // now marked final.
  CopyJobProgress p = report.Snapshot().Progress;
  report.SetTotals(p.FilesTotal, p.BytesTotal, true);
  return Ok();
}

}  // namespace halvo::copy
