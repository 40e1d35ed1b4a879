/*
 * Writes a small HTML page that sends the browser on to a given address. ForwardingFolder picks
 * the place; WriteForwardingPage then prepares the folder, removes the old page, creates a new one
 * and fills it. The folder is opened once, and the later steps go through that descriptor, so they
 * act on the folder that was checked even if its path comes to name another.
 */
#include "cli/cmd/forwarding_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace halvo::cli {

namespace {

// Goes over the text once, so the "&" of an inserted entity is not escaped again. Quotes are
// covered because the address lands inside attributes.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// No script: a refresh forwards at once, and the link is there for a
// browser that does not follow it. "no-referrer" keeps the page's own
// address out of the request for the status page.
std::string pageText(const std::string& url) {
  const std::string u = htmlEscaped(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + u + "\">\n"
         "<title>halvo-client-backup</title></head>\n"
         "<body><p><a href=\"" + u + "\" rel=\"noreferrer\">Open the status page</a></p></body></html>\n";
}

Result<void> writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from the bytes done; an
  // interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write " + path, errno);
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

std::string ForwardingFolder(const std::string& runtimeDir, const std::string& configFolder) {
  if (!runtimeDir.empty()) return JoinPath(runtimeDir, kForwardingFolderName);
  return JoinPath(configFolder, "status-page");
}

Result<std::string> WriteForwardingPage(const std::string& folder, const std::string& url) {
  // EEXIST is also the answer for a file or a link of that name; the open below refuses both.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("create " + folder, errno);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return ErrnoError("open " + folder, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return ErrnoError("stat " + folder, errno);
  if (st.st_uid != ::geteuid()) return Error(folder + " belongs to another user");
  // An existing folder may have another mode, and the umask can take bits from a new one. The mask
  // 07777 includes the set-id and sticky bits in the comparison.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return ErrnoError("chmod " + folder, errno);

  const std::string path = JoinPath(folder, kForwardingPageName);
  // Removing a link takes away the link itself, not its target. On the first run there is nothing
  // to remove, hence ENOENT passes.
  if (::unlinkat(dir.get(), kForwardingPageName, 0) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  // O_EXCL insists on a new file: the mode 0600 applies only on creation, and an existing file
  // would keep its own mode and owner.
  UniqueFd page(::openat(dir.get(), kForwardingPageName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (page.get() < 0) return ErrnoError("create " + path, errno);
  if (auto w = writeAll(page.get(), pageText(url), path); !w) return w.error();
  return path;
}

}  // namespace halvo::cli
