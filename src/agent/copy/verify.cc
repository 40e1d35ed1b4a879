/*
 * Compares the listing of the device's copy with the entries of the last scan and reports each
 * difference. VerifyCopy first walks the listing, marking the scan entries it meets, then reports
 * the unmarked ones as missing. In a full check, files of equal size are collected during the walk
 * and read back afterwards by several threads, which share the reader, the report and one atomic
 * index. `lastScan` must be set and stay unchanged until the call returns.
 */
#include "agent/copy/verify.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/remote/webdav_reader.h"
#include "common/platform/thread_name.h"
#include "common/xxhash_stream.h"

namespace halvo::copy {

namespace {

CopyDifference Found(std::string path, const char* kind, std::optional<int64_t> local, std::optional<int64_t> device,
                     std::optional<std::string> message = std::nullopt) {
  return CopyDifference{std::move(path), kind, local, device, std::move(message)};
}

// Reads one file back and compares its hash with the one sent.
void ReadBack(const Context& ctx, const remote::WebDavReader& reader, const DeviceCopy& copy,
              const HashCache::Entry& entry, JobReport& report) {
  XXHashStream hash;
  int64_t got = 0;
  auto read = reader.Read(ctx, copy.devicePath, std::string(entry.path), [&](std::string_view piece) -> Result<void> {
    hash.Update(piece);
    got += static_cast<int64_t>(piece.size());
    report.AddDone(0, static_cast<int64_t>(piece.size()));
    return Ok();
  });
  // What was not read of it still counts as dealt with.
  report.AddDone(1, std::max<int64_t>(entry.identity.size - got, 0));
  std::string path(entry.path);
  if (!read) {
    // A read broken off by cancellation says nothing about the file; VerifyCopy returns the
    // context's error instead.
    if (ctx.Done()) return;
    // The order of the tests matters: a partial read would also differ in size, and another size
    // would also differ in hash, so the first match names the cause.
    report.Difference(Found(path, copy_kind::kUnreadable, entry.identity.size, std::nullopt, read.error().text()));
  } else if (got != entry.identity.size) {
    report.Difference(Found(path, copy_kind::kOtherSize, entry.identity.size, got, "its size changed while it was read"));
  } else if (hash.Digest() != entry.hash) {
    report.Difference(Found(path, copy_kind::kOtherContent, entry.identity.size, got,
                            "XXH64 " + HashText(hash.Digest()) + ", sent " + HashText(entry.hash)));
  } else {
    report.Count(copy_kind::kEqual);
  }
}

}  // namespace

Result<void> VerifyCopy(const Context& ctx, const VerifyInputs& in, JobReport& report) {
  const HashCache& scan = *in.lastScan;
  const size_t n = scan.size();
  int64_t totalBytes = 0;
  for (size_t i = 0; i < n; ++i) totalBytes += scan.EntryAt(i).identity.size;
  // Every scanned file is dealt with once, with all its bytes, whatever
  // the check found of it.
  report.SetTotals(static_cast<int64_t>(n), totalBytes, true);

  remote::WebDavReader reader(in.copy.serverURL);
  std::vector<bool> seen(n, false);
  std::vector<uint32_t> toRead;
  auto walked = reader.Walk(ctx, in.copy.devicePath, [&](const remote::RemoteFile& file) -> Result<void> {
    auto index = scan.IndexOf(file.path);
    // Not added to the done count, because the totals cover scanned files only.
    if (!index) {
      report.Difference(Found(file.path, copy_kind::kOnlyOnDevice, std::nullopt, file.size));
      return Ok();
    }
    if (seen[*index]) return Ok();  // a server that names a file twice
    // Marked before the sizes are compared, so a file of another size is not reported again as
    // missing.
    seen[*index] = true;
    HashCache::Entry entry = scan.EntryAt(*index);
    if (entry.identity.size != file.size) {
      report.Difference(Found(file.path, copy_kind::kOtherSize, entry.identity.size, file.size));
      report.AddDone(1, entry.identity.size);
    } else if (in.full) {
      // No AddDone yet: ReadBack counts this file.
      toRead.push_back(static_cast<uint32_t>(*index));
    } else {
      report.Count(copy_kind::kEqual);
      report.AddDone(1, entry.identity.size);
    }
    return Ok();
  });
  // No copy at all: every file is missing, which is the finding.
  if (!walked && !walked.error().Is(Error::Kind::kNotFound)) return walked;
  // Must precede the search for missing files: a listing cut short leaves entries unmarked, and
  // they would be reported as missing.
  if (ctx.Done()) return ctx.Err();
  for (size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    HashCache::Entry entry = scan.EntryAt(i);
    report.Difference(Found(std::string(entry.path), copy_kind::kMissing, entry.identity.size, std::nullopt));
    report.AddDone(1, entry.identity.size);
  }
  if (toRead.empty()) return Ok();

  // Each reader takes the next file itself (see restore.cc).
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to one thread. With 3 files and 4 readers, one reader
    // draws an index of 3 or more at once and stops.
    for (size_t i = next++; i < toRead.size() && !ctx.Done(); i = next++) {
      ReadBack(ctx, reader, in.copy, scan.EntryAt(toRead[i]), report);
    }
  };
  {
    // The jthreads join at the end of this block, before `next`, `toRead` and `reader`, which they
    // use by reference, go away.
    std::vector<std::jthread> readers;
    for (int i = 0; i < std::max(in.readers, 1); ++i) {
      try {
        readers.emplace_back([&] {
          platform::SetThreadName("copy-read");
          work();
        });
      } catch (const std::system_error&) {
        // The threads already started share out all the files, so fewer of them only take longer;
        // with none, the calling thread does the work below.
        break;
      }
    }
    if (readers.empty()) work();
  }
  // Cancelled readers just stop, so this check keeps an incomplete run from returning Ok.
  if (ctx.Done()) return ctx.Err();
  return Ok();
}

}  // namespace halvo::copy
