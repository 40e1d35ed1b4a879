/*
 * Prints the status page's address and, unless told not to, opens it in a browser. RunUI looks up
 * the API key, builds the URL and prints it, then finds an opener in PATH and starts it on a
 * forwarding page. Having no opener is a success, while an opener that fails is an error.
 */
#include "cli/cmd/ui_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/cmd/api_key.h"
#include "cli/cmd/forwarding_page.h"
#include "common/errno_error.h"

// POSIX leaves it to the program to declare this variable; the opener inherits the whole
// environment through it.
extern char** environ;

namespace halvo::cli {

namespace {

// Works byte by byte, so a multi-byte character becomes several escapes: "a/b c" gives
// "a%2Fb%20c". The unsigned char matters, as isalnum is undefined for negative values.
std::string PercentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Runs the opener with the page, its output discarded, and waits for it: the
// openers hand the URL to the browser and return.
Result<void> Open(const std::string& opener, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants pointers to non-const char but does not write through them; the list must
  // end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return ErrnoError("run " + opener, rc);
  int status = 0;
  // A signal can interrupt the wait; stopping then would leave the child unreaped and its status
  // unknown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait for " + opener, errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(fmt::format("{} could not open the page", opener));
  return Ok();
}

Result<void> RunUI(const Invocation& invocation, const UIFlags& flags) {
  auto key = FindAPIKey(invocation.Global.APIKey, invocation.Global.ConfigFolder);
  if (!key) return key.error();
  // Two levels: the Result tells whether the lookup failed, the optional inside it whether a key
  // was found.
  if (!*key) {
    return Error(fmt::format("no API key found: give --api-key, set ${}, or start the agent once so that it writes {}",
                             kAPIKeyEnvironment, kAPIKeyFileName));
  }
  std::string url = StatusPageURL(invocation.Global.ServiceURL, **key);
  // Printed before any attempt to open, so the user has the address even when a later step fails.
  if (auto w = invocation.Out.Write(url + "\n"); !w) return w;
  if (flags.NoOpen) return Ok();
  const char* path = std::getenv("PATH");
  auto opener = FindOpener(path ? path : "");
  if (!opener) return Ok();  // nothing to open it with: the printed address is the answer
  // The opener gets a file that forwards to the address, never the address
  // itself: a command line is there for every local user to read.
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  auto page = WriteForwardingPage(ForwardingFolder(runtimeDir ? runtimeDir : "", invocation.Global.ConfigFolder), url);
  if (!page) return page.error().Wrap("write the page that opens the status page");
  return Open(*opener, *page);
}

}  // namespace

std::string StatusPageURL(const std::string& serviceURL, const std::string& key) {
  std::string base = serviceURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/ui/#key=" + PercentEncode(key);
}

// The names form the outer loop: an "xdg-open" in the last folder still wins over an "open" in the
// first.
std::optional<std::string> FindOpener(const std::string& path) {
  for (const char* name : {"xdg-open", "open"}) {
    size_t start = 0;
    // For "/a::/b" the passes see "/a", an empty entry that is skipped, and "/b"; start then
    // becomes 7, past the size of 6, and the loop ends. An empty path makes one pass and finds
    // nothing.
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (!dir.empty()) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

void AddUICommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group) {
  auto flags = std::make_shared<UIFlags>();
  CLI::App* cmd = tree.AddCommand(rootCmd, "ui", "open the agent's status page in the browser",
                                  [flags](const Invocation& invocation) { return RunUI(invocation, *flags); });
  cmd->group(group);
  cmd->add_flag("--no-open", flags->NoOpen, "only print the address of the page");
}

}  // namespace halvo::cli
