/*
 * Answers WebDAV requests against a directory tree and, on demand, fakes slow links and failing
 * uploads. Serve decodes and splits the target, refuses reserved names and paths outside the tree,
 * then hands over to one function per method. An upload passes through the fault rules in Put
 * before Store writes it to a temporary and renames it into place; a download is returned as a
 * stream callback that reads the file later. Helpers report a refusal as a ready DavResponse, in
 * which close ends the connection after the answer and abandon stands in for an answer. The tally
 * of spent faults is kept per path across requests.
 */
#include "dav_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/logger.h"
#include "common/unique_fd.h"

namespace halvo::device_sim {

namespace fs = std::filesystem;

namespace {

// Sent for OPTIONS and with the 405 for an unknown method, so it has to list the same methods that
// Serve dispatches.
constexpr const char* kAllow = "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND";

// With no text the answer has neither a body nor a Content-Type; otherwise the text gets a closing
// newline.
DavResponse Status(int status, std::string text = "") {
  DavResponse r;
  r.status = status;
  r.body = text.empty() ? std::string() : text + "\n";
  if (!r.body.empty()) r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Returns -1 for a character that is no hex digit, which DecodeTargetPath turns into a refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HttpDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// EncodeHref leaves "&" as it is, so an href still needs this before it goes into the XML.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the href from decoded elements: {"a b"} gives "/a%20b", or "/a%20b/" for a collection,
// and no elements give "/". Bytes are taken as unsigned char because isalnum is undefined for
// negative values and a UTF-8 byte must format as exactly two hex digits.
std::string EncodeHref(const std::vector<std::string>& elements, bool collection) {
  std::string out;
  for (const auto& e : elements) {
    out += '/';
    for (unsigned char c : e) {
      if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  if (out.empty() || collection) out += '/';
  return out;
}

// Only a plain entry carries a length and a content type; a collection is recognised by its
// resourcetype element and the trailing slash of its href.
std::string PropResponse(const std::vector<std::string>& elements, const struct stat& st) {
  bool collection = S_ISDIR(st.st_mode);
  std::string props = collection ? "<D:resourcetype><D:collection/></D:resourcetype>"
                                 : fmt::format("<D:resourcetype/><D:getcontentlength>{}</D:getcontentlength>"
                                               "<D:getcontenttype>application/octet-stream</D:getcontenttype>",
                                               st.st_size);
  return fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>{}<D:getlastmodified>{}</D:getlastmodified></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
      XmlEscape(EncodeHref(elements, collection)), props, HttpDate(st.st_mtime));
}

// Exactly `length` bytes of the file: a file that shrank while it was sent
// cannot keep its promised length. With a rate, in small pieces spaced out.
Result<void> SendFile(DavConnection& connection, const fs::path& file, uint64_t length, uint64_t rate) {
  std::ifstream in(file, std::ios::binary);
  // A twentieth of the rate is about 50 ms of data: 1,000,000 bytes per second gives pieces of
  // 50,000. The lower bound of 1 keeps a rate under 20 from producing an empty buffer, which would
  // end the loop at once.
  std::vector<char> buf(rate ? std::clamp<uint64_t>(rate / 20, 1, 256 * 1024) : 256 * 1024);
  uint64_t left = length;
  const auto started = std::chrono::steady_clock::now();
  while (left > 0 && in) {
    if (rate && left < length) {
      // The due time is counted from the start of the transfer, not from the last piece, so one
      // late write does not slow the whole transfer. At 1,000,000 bytes per second, 50,000 bytes
      // sent put the next piece at 50 ms.
      auto due = started + std::chrono::microseconds((length - left) * 1000000 / rate);
      if (!connection.PauseUntil(due)) return Error("stopped while sending");
    }
    // Never asks for more than is left, so a file that grew since its size was taken still yields
    // exactly the promised length.
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left)));
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    auto part = connection.Write(std::string_view(buf.data(), got));
    if (!part) return part;
    left -= got;
  }
  // Also reached when the file could not be opened, because the loop then never runs and left is
  // still the full length.
  if (left > 0) return Error("file changed while it was sent");
  return Ok();
}

// The search is unanchored: the pattern "b" matches "/a/b.txt". A rule for one exact path needs ^
// and $.
bool Matches(const std::regex& pattern, const std::string& path) { return std::regex_search(path, pattern); }

// Looks at the entry itself, not at what it points to; a missing entry counts as no link.
bool IsLink(int dirFd, const char* name) {
  struct stat st {};
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder that `elements` name below the storage root into `out`,
// one element inside the other and never through a link, so whatever is
// made inside it stays in the tree; with `autocreate`, missing folders are
// made. An answer when it cannot.
std::optional<DavResponse> OpenFolder(const fs::path& root, std::span<const std::string> elements, bool autocreate,
                                      UniqueFd& out) {
  out.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out) return Status(500, ErrnoError("open storage tree", errno).text());
  for (const auto& e : elements) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(out.get(), e.c_str(), kFlags);
    // Another connection may create the same folder between the failed open and mkdirat, so EEXIST
    // is not an error. The second open still applies O_NOFOLLOW and O_DIRECTORY to whatever is
    // there by then.
    if (next < 0 && errno == ENOENT && autocreate) {
      if (::mkdirat(out.get(), e.c_str(), 0755) != 0 && errno != EEXIST) {
        return Status(409, ErrnoError("create parent collection", errno).text());
      }
      next = ::openat(out.get(), e.c_str(), kFlags);
    }
    if (next < 0) {
      // The open fails for a link as well as for a missing folder or a plain file; this check only
      // picks the answer, 403 for a link and 409 for the rest.
      if (IsLink(out.get(), e.c_str())) return Status(403, "outside the storage tree");
      return Status(409, "parent collection does not exist");
    }
    // The folder just opened becomes the base for the next element and its parent is closed, so
    // renaming a folder higher up cannot divert the rest of the walk.
    out.reset(next);
  }
  return std::nullopt;
}

// A temporary beside the target, created exclusively inside `dirFd`.
int CreateTemporary(int dirFd, std::string& name) {
  // One generator per thread, so connection threads draw names without a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}{:012x}", kUploadTemporaryPrefix, random() & 0xffffffffffffULL);
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is worth another try. For any other failure the caller gets -1 with
    // errno intact, and after 100 collisions errno is set to EEXIST to keep that contract.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<std::string> DecodeTargetPath(const std::string& target) {
  std::string_view raw = target;
  if (raw.starts_with("http://") || raw.starts_with("https://")) {
    auto slash = raw.find('/', raw.find("://") + 3);
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
  }
  // The query and fragment are cut before decoding, so an escaped "?" (%3F) stays part of the file
  // name.
  raw = raw.substr(0, raw.find_first_of("?#"));
  if (!raw.starts_with('/')) return Fail("request target is not a path");
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the target: in "/a%4" the escape is cut short, the digits stay
    // -1 and the request is refused.
    int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("bad percent escape in the request target");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

DavResponse DavHandler::Serve(const DavRequest& request, DavBody& body, DavConnection& connection) const {
  if (request.refusal) {
    DavResponse r = Status(request.refusal->status, request.refusal->message);
    r.close = true;
    return r;
  }
  if (request.method == "OPTIONS") {
    DavResponse r = Status(200);
    r.headers = {{"DAV", "1"}, {"Allow", kAllow}, {"MS-Author-Via", "DAV"}};
    return r;
  }
  auto path = DecodeTargetPath(request.target);
  if (!path) return Status(400, path.error().text());
  auto elements = SplitDevicePath(*path);
  if (!elements) return Status(400, elements.error().text());
  // Checked for every element and before the method is looked at, so no request can read, replace
  // or delete an upload that is still being written.
  for (const auto& e : *elements) {
    if (IsUploadTemporary(e)) return Status(403, "reserved name");
  }
  const std::string& m = request.method;
  // A PUT keeps itself inside the tree as it opens the target's folder.
  if (m != "PUT" && !storage_.Contains(storage_.Resolve(*elements))) return Status(403, "outside the storage tree");

  // Put also gets the decoded path as text, since the fault rules and the tally work on that and
  // not on the elements.
  if (m == "PUT") return Put(*path, *elements, body, connection, request);
  if (m == "GET" || m == "HEAD") return Get(*elements, m == "HEAD");
  if (m == "MKCOL") return Mkcol(*elements, body);
  if (m == "DELETE") return Delete(*elements);
  if (m == "PROPFIND") return Propfind(*elements, request, body);
  DavResponse r = Status(405, "method not supported");
  r.headers.Add("Allow", kAllow);
  return r;
}

// Tells whether a fault may still hit this path and counts it if so. With faultsPerPath 2, the
// first two matching uploads get true and the third false; zero or less means no limit. Check and
// increment share one With call so that two connections cannot both take the last fault.
bool DavHandler::SpendFault(const std::string& devicePath) const {
  if (settings_.faultsPerPath <= 0) return true;
  return faultsSpent_->With([&](auto& spent) {
    int& n = spent[devicePath];
    if (n >= settings_.faultsPerPath) return false;
    ++n;
    return true;
  });
}

DavResponse DavHandler::Put(const std::string& devicePath, const std::vector<std::string>& elements, DavBody& body,
                            DavConnection& connection, const DavRequest& request) const {
  auto matchesAny = [&](const auto& rules) {
    return std::any_of(rules.begin(), rules.end(), [&](const auto& rule) { return Matches(rule.pattern, devicePath); });
  };
  // One upload spends one fault even when several kinds of rule match, as they share the tally.
  // Once it is used up the upload is stored normally, so a client that retries gets through in the
  // end. The spending comes last in the condition, so paths without a rule are never counted.
  if ((matchesAny(settings_.stallUploads) || matchesAny(settings_.failUploads) || matchesAny(settings_.dropUploads)) &&
      !SpendFault(devicePath)) {
    return Store(elements, body, connection);
  }
  // The order of the loops decides which fault wins when several match: drop, then stall, then
  // fail.
  for (const auto& drop : settings_.dropUploads) {
    if (!Matches(drop.pattern, devicePath)) continue;
    // Some of the body, never all of it, so the client is still sending
    // when the connection goes.
    uint64_t length = 0;
    // A declared length of 1000 allows one read of at most 500 bytes. Without the header, as with
    // chunked framing, length stays 0 and a single byte is asked for.
    if (auto header = request.Header("content-length")) length = std::strtoull(header->c_str(), nullptr, 10);
    std::vector<char> part(std::clamp<uint64_t>(length / 2, 1, 64 * 1024));
    (void)body.Read(part.data(), part.size());
    Log().Info("webdav PUT %s dropped mid-body", devicePath);
    DavResponse r;
    r.abandon = true;
    return r;
  }
  for (const auto& stall : settings_.stallUploads) {
    if (!Matches(stall.pattern, devicePath)) continue;
    (void)body.Discard();
    Log().Info("webdav PUT %s stalled until shutdown", devicePath);
    // The body was consumed first, so the client has sent everything and waits for an answer that
    // never comes. This holds the connection's thread until the server stops.
    connection.WaitForStop();
    DavResponse r;
    r.abandon = true;
    return r;
  }
  for (const auto& failure : settings_.failUploads) {
    if (!Matches(failure.pattern, devicePath)) continue;
    // The body is drained before the refusal so that its bytes are not taken for the next request
    // on a connection that stays open.
    if (!body.Discard()) {
      DavResponse r;
      r.abandon = true;
      return r;
    }
    return Status(failure.status, "upload refused by --fail-uploads-matching");
  }
  return Store(elements, body, connection);
}

DavResponse DavHandler::Store(const std::vector<std::string>& elements, DavBody& body, DavConnection& connection) const {
  // Must come before the parent span is built, as size() - 1 would wrap around for no elements.
  if (elements.empty()) return Status(405, "cannot PUT the root collection");
  UniqueFd folder;
  std::span<const std::string> parents(elements.data(), elements.size() - 1);
  if (auto refused = OpenFolder(storage_.root(), parents, settings_.autocreate, folder)) return *refused;
  const char* name = elements.back().c_str();
  struct stat st {};
  // Taken before the body arrives, and it also decides the final status: 204 for a replaced entry,
  // 201 for a new one. The link itself is examined, not its target.
  const bool existed = ::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(st.st_mode)) return Status(405, "target is a collection");
  // A link is replaced by the file, but only where it stays in the tree.
  if (existed && S_ISLNK(st.st_mode) && !storage_.Contains(storage_.Resolve(elements))) {
    return Status(403, "outside the storage tree");
  }

  std::string temp;
  UniqueFd fd(CreateTemporary(folder.get(), temp));
  if (!fd) return Status(500, ErrnoError("create temporary", errno).text());
  ::fchmod(fd.get(), 0644);
  // Common exit for errors once the temporary exists. It removes the temporary and ends the
  // connection, since part of the body may still be unread.
  auto fail = [&](DavResponse r) {
    fd.reset();
    ::unlinkat(folder.get(), temp.c_str(), 0);
    r.close = true;
    return r;
  };
  // With a rate, reads are small and spaced so the body arrives evenly and
  // the sender sees the slow link through TCP's flow control.
  const uint64_t rate = settings_.uploadBytesPerSecond;
  const size_t bufSize = rate ? std::clamp<uint64_t>(rate / 20, 1, 256 * 1024) : 256 * 1024;
  // One buffer per connection thread: a new one for every upload cost an
  // allocation and a fill of 256 KiB per file, more than a small file's work.
  thread_local std::vector<char> buf;
  // The buffer only grows, so it may be larger than this upload wants; the read below is therefore
  // limited by bufSize and not by buf.size().
  if (buf.size() < bufSize) buf.resize(bufSize);
  const auto started = std::chrono::steady_clock::now();
  uint64_t received = 0;
  while (true) {
    if (rate && received > 0) {
      auto due = started + std::chrono::microseconds(received * 1000000 / rate);
      // False means the server is stopping, so the temporary is removed and no answer is
      // attempted.
      if (!connection.PauseUntil(due)) {
        fd.reset();
        ::unlinkat(folder.get(), temp.c_str(), 0);
        DavResponse r;
        r.abandon = true;
        return r;
      }
    }
    auto got = body.Read(buf.data(), bufSize);
    // A peer that stops early shows up here as an error and not as the end of the body, so a
    // truncated upload never reaches the rename.
    if (!got) return fail(Status(400, got.error().text()));
    if (*got == 0) break;
    received += *got;
    // write may take fewer bytes than offered, so the loop goes on from off until the whole piece
    // is written.
    for (size_t off = 0; off < *got;) {
      ssize_t n = ::write(fd.get(), buf.data() + off, *got - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is copied before further calls can overwrite it. A full disk or an exhausted quota
        // is answered with 507 so a client can tell it from other write errors.
        int err = errno;
        return fail(Status(err == ENOSPC || err == EDQUOT ? 507 : 500, ErrnoError("write", err).text()));
      }
      off += static_cast<size_t>(n);
    }
  }
  // Some file systems report a failed write only on close, so this is checked before the old file
  // is replaced.
  if (fd.Close() != 0) return fail(Status(500, ErrnoError("close", errno).text()));
  // Both names are relative to the folder opened earlier, so the rename stays within one
  // directory: readers see the old file or the new one, never a mix. An existing link is replaced
  // itself and its target is left alone.
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name) != 0) {
    return fail(Status(500, ErrnoError("rename", errno).text()));
  }
  return Status(existed ? 204 : 201);
}

DavResponse DavHandler::Get(const std::vector<std::string>& elements, bool headOnly) const {
  const fs::path target = storage_.Resolve(elements);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Status(404, "not found");
  if (S_ISDIR(st.st_mode)) return Status(405, "GET of a collection");
  // Opening a FIFO, for example, could block the connection's thread, so only regular files are
  // served.
  if (!S_ISREG(st.st_mode)) return Status(403, "not a regular file");
  DavResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Last-Modified", HttpDate(st.st_mtime)}};
  r.contentLength = static_cast<uint64_t>(st.st_size);
  // Runs after Get has returned, hence the captures by value. The length is the one announced in
  // the header, so SendFile can notice a file that has shrunk since.
  r.stream = [target, length = r.contentLength, rate = settings_.downloadBytesPerSecond](DavConnection& connection) {
    return SendFile(connection, target, length, rate);
  };
  r.headOnly = headOnly;
  return r;
}

DavResponse DavHandler::Mkcol(const std::vector<std::string>& elements, DavBody& body) const {
  // The body is left unread, so the connection has to end. A chunked body counts as non-empty
  // until it has been read, even if it would turn out to hold nothing.
  if (!body.Empty()) {
    DavResponse r = Status(415, "MKCOL with a body");
    r.close = true;
    return r;
  }
  if (elements.empty()) return Status(405, "the root collection exists");
  const fs::path target = storage_.Resolve(elements);
  std::error_code ec;
  // The status of the link itself is used, so a dangling link also counts as existing.
  if (fs::exists(fs::symlink_status(target, ec))) return Status(405, "already exists");
  // The parent must be a real folder; a link to one gives 409. Unlike an upload, MKCOL never makes
  // missing parents, whatever autocreate says.
  if (!fs::is_directory(fs::symlink_status(target.parent_path(), ec))) return Status(409, "parent collection does not exist");
  if (::mkdir(target.c_str(), 0755) != 0) {
    // Another connection may have created the name since the check above, which deserves the same
    // 405.
    if (errno == EEXIST) return Status(405, "already exists");
    return Status(500, ErrnoError("mkdir", errno).text());
  }
  return Status(201);
}

DavResponse DavHandler::Delete(const std::vector<std::string>& elements) const {
  if (elements.empty()) return Status(403, "cannot delete the root collection");
  const fs::path target = storage_.Resolve(elements);
  std::error_code ec;
  // Does not follow a link, so a dangling one can be deleted too; remove_all then removes the link
  // and not what it points to.
  if (!fs::exists(fs::symlink_status(target, ec))) return Status(404, "not found");
  fs::remove_all(target, ec);
  storage_.NoteRemoval();  // also when only a part went
  // Some entries may already be gone at this point; a failed delete does not restore them.
  if (ec) return Status(500, "delete: " + ec.message());
  return Status(204);
}

DavResponse DavHandler::Propfind(const std::vector<std::string>& elements, const DavRequest& request,
                                 DavBody& body) const {
  // The request body only selects properties; every answer carries the few
  // properties a client needs, so it is read and dropped.
  if (!body.Discard()) {
    DavResponse r;
    r.abandon = true;
    return r;
  }
  const fs::path target = storage_.Resolve(elements);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Status(404, "not found");
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  xml += PropResponse(elements, st);
  auto depth = request.Header("depth");
  // Only a depth of exactly "0" leaves out the children. Any other value, or no header, lists one
  // level and never goes deeper.
  if (S_ISDIR(st.st_mode) && !(depth && *depth == "0")) {
    std::error_code ec;
    // If the folder cannot be opened, the error code form gives an empty range, and the answer
    // then holds only the folder's own entry.
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      std::string name = entry.path().filename().string();
      if (IsUploadTemporary(name)) continue;
      struct stat child {};
      // A child deleted since it was listed, or a dangling link, is left out instead of failing
      // the whole listing.
      if (::stat(entry.path().c_str(), &child) != 0) continue;
      auto childElements = elements;
      childElements.push_back(name);
      xml += PropResponse(childElements, child);
    }
  }
  xml += "</D:multistatus>\n";
  DavResponse r;
  r.status = 207;
  r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
  r.body = std::move(xml);
  return r;
}

}  // namespace halvo::device_sim
