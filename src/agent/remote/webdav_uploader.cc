#include "agent/remote/webdav_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/remote/collection_cache.h"
#include "agent/remote/remote_path.h"
#include "agent/remote/retry_policy.h"
#include "agent/remote/webdav_request.h"
#include "common/bounded_text.h"
#include "common/errno_error.h"
#include "common/platform/file_advice.h"
#include "common/unique_fd.h"

namespace halvo::remote {

namespace {

// Above the upload buffer's size (see webdav_request.cc) a file takes more
// than one read.
constexpr off_t kSequentialAdviceBytes = 512 * 1024;

// Where one file goes: the server's URL, the directory's segments below it
// and the file's name, with the two URLs every upload needs made once.
struct UploadTarget {
  UploadTarget(const std::string& base, std::vector<std::string> segments, const std::string& fileName)
      : baseURL(base), dirSegments(std::move(segments)) {
    std::string url = baseURL;
    for (const auto& segment : dirSegments) {
      url += '/';
      url += EncodeSegment(segment);
    }
    url += '/';
    if (!dirSegments.empty()) parentURL = url;
    url += EncodeSegment(fileName);
    fileURL = std::move(url);
  }

  std::string baseURL;  // without a trailing "/"
  std::vector<std::string> dirSegments;
  std::string fileURL;    // each segment percent-encoded
  std::string parentURL;  // the deepest collection's, ending in "/"; empty at the root

  // The URLs of the collections on the way, parents first, each ending in "/".
  std::vector<std::string> CollectionURLs() const {
    std::vector<std::string> chain;
    std::string url = baseURL;
    for (const auto& segment : dirSegments) {
      url += "/" + EncodeSegment(segment);
      chain.push_back(url + "/");
    }
    return chain;
  }
};

// The result of one attempt, and whether another could do better.
struct Attempt {
  Result<void> result;
  bool transient = false;
};

Attempt Failed(Error error, bool transient) { return Attempt{std::move(error), transient}; }

// A failed exchange or an answer that is not a success, as an attempt.
Attempt FromExchange(const Exchange& ex, const char* method, const std::string& url) {
  if (!ex.answer) return Failed(ex.error, ex.transient);
  if (ex.answer->Success()) return Attempt{Ok()};
  return Failed(Error(std::string(method) + " " + BoundedText(url) + ": " + ex.answer->StatusText()),
                TransientStatus(ex.answer->status));
}

// A link is never followed: the file may have been replaced by one since it
// was scanned, and what it points to was not chosen for the backup.
// O_NONBLOCK, as the scan opens: opening a FIFO put in the file's place would
// otherwise wait for a writer forever.
UniqueFd OpenForUpload(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Creates the collections on the way to `target`, parents first, starting
// below the deepest one known to exist. When the server says a known parent
// is missing after all, the known ones are forgotten and all are created.
Attempt CreateParents(const Context& ctx, CurlSession& session, const UploadTarget& target) {
  const std::vector<std::string> chain = target.CollectionURLs();
  auto& cache = CollectionCache::Instance();
  size_t from = cache.KnownDepth(chain);
  if (from == chain.size() && from > 0) {
    cache.Forget(chain);
    from = 0;
  }
  for (size_t i = from; i < chain.size(); ++i) {
    Exchange ex = SendMkcol(ctx, session, chain[i]);
    if (!ex.answer) return Failed(ex.error, ex.transient);
    long status = ex.answer->status;
    if (ex.answer->Success() || status == 405) {  // 405: it exists already
      cache.Add(chain[i]);
      continue;
    }
    if (status == 409 && from > 0) {
      cache.Forget(chain);
      from = 0;
      i = static_cast<size_t>(-1);  // start again at the top
      continue;
    }
    return Failed(Error("MKCOL " + BoundedText(chain[i]) + ": " + ex.answer->StatusText()), TransientStatus(status));
  }
  return Attempt{Ok()};
}

// Servers refuse a PUT into a missing collection in different ways: 409 as
// the WebDAV standard says, 404, or (nginx) 500.
bool MayBeMissingParent(const Exchange& put) {
  return put.answer && (put.answer->status == 409 || put.answer->status == 404 || put.answer->status == 500);
}

// `onSent` hears every byte on the wire; `onPosition` how far into the file
// the PUT under way has come (each PUT starts again from 0).
Attempt AttemptUpload(const Context& ctx, CurlSession& session, const UploadTarget& target,
                      const std::string& localPath, const SentCallback& onSent, const SentCallback& onPosition,
                      UploadLimiter* limiter) {
  UniqueFd file = OpenForUpload(localPath);
  if (!file) return Failed(ErrnoError("open " + localPath, errno), false);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Failed(ErrnoError("stat " + localPath, errno), false);
  if (!S_ISREG(st.st_mode)) return Failed(Error(localPath + " is not a regular file"), false);
  // The descriptor stays non-blocking: reads of a regular file never wait
  // anyway, and the body's reader drops the flag if one ever would.

  // A file that goes out in one read gains nothing from the advice.
  if (st.st_size > kSequentialAdviceBytes) platform::AdviseSequentialRead(file.get());

  const std::string& url = target.fileURL;
  BodySource body{file.get(), static_cast<int64_t>(st.st_size), localPath, limiter};
  // Asked before the PUT: another upload may add the parents while it goes.
  // The deepest collection is known only when its parents were.
  const bool parentsKnown = !target.parentURL.empty() && CollectionCache::Instance().Known(target.parentURL);
  auto sendPut = [&] {
    int64_t position = 0;
    return SendPut(ctx, session, url, body, [&](int64_t n) {
      if (onSent) onSent(n);
      position += n;
      if (onPosition) onPosition(position);
    });
  };
  Exchange put = sendPut();
  if (!MayBeMissingParent(put) || target.dirSegments.empty()) return FromExchange(put, "PUT", url);
  // A 500 with every parent known to be in place is a real server error;
  // only 409 and 404 say that a known parent went missing after all.
  if (put.answer->status == 500 && parentsKnown) return FromExchange(put, "PUT", url);

  Attempt parents = CreateParents(ctx, session, target);
  if (!parents.result) return parents;
  // Even when the MKCOLs found every parent in place the PUT goes again:
  // uploads into a new folder run side by side, and another one may have
  // created the parents after this PUT was refused.
  return FromExchange(sendPut(), "PUT", url);
}

Result<void> UploadWithRetries(const Context& ctx, const UploadTarget& target, const std::string& localPath,
                               const SentCallback& onSent, const SentCallback& onPosition, UploadLimiter* limiter) {
  apiclient::SessionLease lease(apiclient::SessionPool::Shared());
  if (lease.get() == nullptr) return Error("PUT " + BoundedText(target.fileURL) + ": cannot create an HTTP session");
  for (int attempt = 1;; ++attempt) {
    Attempt a = AttemptUpload(ctx, *lease.get(), target, localPath, onSent, onPosition, limiter);
    if (a.result) return a.result;
    if (ctx.Done()) return ctx.Err();
    if (!a.transient || attempt >= kMaxAttempts) return a.result;
    if (!ctx.SleepFor(RetryPause(attempt + 1))) return ctx.Err();
  }
}

bool ValidFileName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The directory part of a "/"-separated path: everything before the last
// "/", or "." when there is none.
std::string RemoteDir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The last element of a "/"-separated path: everything after the last "/".
std::string RemoteBase(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

WebDavUploader::WebDavUploader(std::string baseURL, std::shared_ptr<UploadLimiter> limiter)
    : baseURL_(std::move(baseURL)), limiter_(std::move(limiter)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

Result<void> WebDavUploader::Upload(const Context& ctx, const std::string& localPath, const std::string& remotePath,
                                    StatsGroup& stats, const std::function<void(int64_t)>& onSent) const {
  auto segments = SplitRemotePath(RemoteDir(remotePath));
  if (!segments) return segments.error();
  const std::string name = RemoteBase(remotePath);
  if (!ValidFileName(name)) return Error("invalid destination file name " + QuotedText(name));
  const UploadTarget target(baseURL_, std::move(*segments), name);

  stats.CopyStarted();
  auto uploaded = UploadWithRetries(
      ctx, target, localPath, [&stats](int64_t n) { stats.BytesSent(n); }, onSent, limiter_.get());
  if (!uploaded) {
    stats.Failed();
    return uploaded.error();
  }
  stats.Transferred();
  return Ok();
}

}  // namespace halvo::remote
