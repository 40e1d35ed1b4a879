#include "agent/remote/webdav_reader.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/remote/multistatus_parser.h"
#include "agent/remote/remote_path.h"
#include "agent/remote/retry_policy.h"
#include "agent/remote/webdav_read_request.h"
#include "apiclient/curl_session.h"
#include "common/bounded_text.h"
#include "common/platform/thread_name.h"

namespace halvo::remote {

namespace {

using apiclient::SessionLease;
using apiclient::SessionPool;

std::string JoinSegments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// The collection's decoded path as servers answer it: "/" and the segments,
// without a trailing "/".
std::string DecodedPath(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// One exchange tried again while it fails transiently and nothing of its
// answer was used.
template <typename Send>
ReadExchange WithRetries(const Context& ctx, Send send) {
  ReadExchange ex;
  for (int attempt = 1;; ++attempt) {
    SessionLease lease(SessionPool::Shared());
    if (lease.get() == nullptr) {
      ex = ReadExchange{};
      ex.error = Error("cannot make an HTTP session");
      return ex;
    }
    ex = send(*lease.get());
    bool transient = ex.answer ? TransientStatus(ex.answer->status) : ex.transient;
    if (!transient || ex.bodyStarted || attempt >= kMaxAttempts) return ex;
    if (!ctx.SleepFor(RetryPause(attempt + 1))) {
      ex = ReadExchange{};
      ex.error = ctx.Err();
      return ex;
    }
  }
}

Result<void> AnswerError(const ReadExchange& ex, const char* method, const std::string& url) {
  if (!ex.answer) return ex.error;
  Error::Kind kind = ex.answer->status == 404 ? Error::Kind::kNotFound : Error::Kind::kGeneric;
  return Error(std::string(method) + " " + BoundedText(url) + ": " + ex.answer->StatusText(), kind);
}

}  // namespace

std::string ServerURL(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

WebDavReader::WebDavReader(std::string baseURL) : baseURL_(std::move(baseURL)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

namespace {

// The walk's shared state: the collections still to list, how many are
// being listed, and the first failure. Visits go one at a time through
// their own lock, whichever lister found the file.
struct WalkState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::vector<std::string>> pending;  // segments below the root
  int listing = 0;
  std::optional<Error> failure;
  std::mutex visitMu;
};

// Files are handed to the visitor in batches, so a lister takes the visit
// lock once per batch rather than once per file.
constexpr size_t kVisitBatch = 256;

}  // namespace

Result<void> WebDavReader::listOne(const Context& ctx, const std::vector<std::string>& rootSegments,
                                   const std::vector<std::string>& below, const FileBatch& files,
                                   const std::function<void(std::vector<std::string>)>& collection) const {
  std::vector<std::string> segments = rootSegments;
  segments.insert(segments.end(), below.begin(), below.end());
  const std::string self = DecodedPath(segments);
  const std::string url = baseURL_ + EncodePath(segments) + (segments.empty() ? "" : "/");
  const std::string belowText = JoinSegments(below);
  std::vector<RemoteFile> batch;

  auto onEntry = [&](DavEntry& entry) -> Result<void> {
    auto path = HrefPath(entry.href);
    if (!path) return path.error();
    std::string_view p = *path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == self || (self.empty() && p == "/")) {
      // The root itself; when it is a file, it is the one file there is.
      if (below.empty() && !entry.collection) batch.push_back(RemoteFile{"", entry.size.value_or(0), entry.lastModified});
      return Ok();
    }
    std::string_view name;
    if (p.size() > self.size() + 1 && p.substr(0, self.size()) == self && p[self.size()] == '/') {
      name = p.substr(self.size() + 1);
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return Error("PROPFIND " + BoundedText(url) + ": the answer names " + QuotedText(std::string(*path)) +
                   ", which is not a member of " + QuotedText(self.empty() ? "/" : self));
    }
    if (entry.collection) {
      std::vector<std::string> child = below;
      child.emplace_back(name);
      collection(std::move(child));
      return Ok();
    }
    std::string rel = belowText.empty() ? std::string(name) : belowText + "/" + std::string(name);
    batch.push_back(RemoteFile{std::move(rel), entry.size.value_or(0), entry.lastModified});
    if (batch.size() < kVisitBatch) return Ok();
    auto handed = files(batch);
    batch.clear();
    return handed;
  };

  std::optional<MultistatusParser> parser;
  auto ex = WithRetries(ctx, [&](apiclient::CurlSession& session) {
    parser.emplace(onEntry);
    batch.clear();
    return SendPropfind(ctx, session, url, "1", [&](std::string_view piece) { return parser->Feed(piece); });
  });
  if (!ex.answer) return ex.error;
  if (ex.answer->status == 404 && below.empty()) {
    return Error("the device has no copy at " + QuotedText(self.empty() ? "/" : self), Error::Kind::kNotFound);
  }
  if (ex.answer->status != 207) return AnswerError(ex, "PROPFIND", url);
  if (auto done = parser->Finish(); !done) return done.error().Wrap("PROPFIND " + BoundedText(url));
  return batch.empty() ? Ok() : files(batch);
}

Result<void> WebDavReader::Walk(const Context& ctx, const std::string& root,
                                const std::function<Result<void>(const RemoteFile&)>& visit) const {
  auto rootSegments = SplitRemotePath(root);
  if (!rootSegments) return rootSegments.error();
  WalkState state;
  Context walkCtx = ctx.WithCancel();
  auto files = [&](const std::vector<RemoteFile>& batch) -> Result<void> {
    std::lock_guard lock(state.visitMu);
    for (const auto& f : batch) {
      if (auto r = visit(f); !r) return r;
    }
    return Ok();
  };
  auto collection = [&](std::vector<std::string> below) {
    {
      std::lock_guard lock(state.mu);
      state.pending.push_back(std::move(below));
    }
    state.cv.notify_one();
  };
  // The root alone first: a missing root is told apart from a folder that
  // vanished during the walk.
  if (auto r = listOne(walkCtx, *rootSegments, {}, files, collection); !r) return r;

  auto lister = [&] {
    while (true) {
      std::vector<std::string> below;
      {
        std::unique_lock lock(state.mu);
        bool go = walkCtx.Wait(state.cv, lock, [&] {
          return state.failure || !state.pending.empty() || state.listing == 0;
        });
        if (!go || state.failure || state.pending.empty()) break;
        below = std::move(state.pending.back());
        state.pending.pop_back();
        ++state.listing;
      }
      auto r = listOne(walkCtx, *rootSegments, below, files, collection);
      {
        std::lock_guard lock(state.mu);
        --state.listing;
        if (!r && !state.failure) state.failure = r.error();
      }
      if (!r) walkCtx.Cancel();
      state.cv.notify_all();
    }
    state.cv.notify_all();
  };
  {
    std::vector<std::jthread> listers;
    for (int i = 0; i < kListers; ++i) {
      try {
        listers.emplace_back([&] {
          platform::SetThreadName("copy-list");
          lister();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (listers.empty()) lister();
  }
  walkCtx.Cancel();
  if (state.failure) return *state.failure;
  if (ctx.Done()) return ctx.Err();
  return Ok();
}

Result<std::optional<int64_t>> WebDavReader::Read(const Context& ctx, const std::string& root, const std::string& path,
                                                  const std::function<Result<void>(std::string_view)>& sink) const {
  auto rootSegments = SplitRemotePath(root);
  if (!rootSegments) return rootSegments.error();
  auto fileSegments = SplitRemotePath(path);
  if (!fileSegments) return fileSegments.error();
  if (fileSegments->empty()) return Error("no file named to read");
  std::vector<std::string> segments = *rootSegments;
  segments.insert(segments.end(), fileSegments->begin(), fileSegments->end());
  const std::string url = baseURL_ + EncodePath(segments);
  auto ex = WithRetries(ctx, [&](apiclient::CurlSession& session) { return SendGet(ctx, session, url, sink); });
  if (!ex.answer) return ex.error;
  if (!ex.answer->Success()) return AnswerError(ex, "GET", url).error();
  std::optional<int64_t> modified;
  if (ex.lastModified) modified = ParseHttpDate(*ex.lastModified);
  return modified;
}

}  // namespace halvo::remote
