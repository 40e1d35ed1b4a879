/*
 * Drives the agent through its local HTTP API and observes it from outside, through /proc,
 * inotify, its output and the events the base fixture collects. StartBackup and StopBackup build
 * requests that go through Api, which reports a lost connection as status 0 instead of failing the
 * test. Run results come back as events: WaitForEnd waits for a folder's end event, whose cid then
 * selects that run's errors in ErrorMessages. AllStored finally compares the folder on disk with
 * what the device stored.
 */
#include "faults_fixture.h"

#include <httplib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace halvo::faults {

namespace fs = std::filesystem;
using halvo::testing::ReadFile;

std::string ApiAnswer::Message() const {
  // The contains check has to come before the lookup, because operator[] on a const json is
  // undefined for a missing key. A body that wasn't JSON is no object and gives an empty message.
  if (json.is_object() && json.contains("message") && json["message"].is_string()) return json["message"];
  return "";
}

std::vector<std::string> UnprivilegedLauncher() {
  // The agent's command line is appended to this: the last "sh" becomes $0 and the agent's words
  // become "$@". An ignored signal stays ignored across exec, and exec keeps the pid, so signals
  // and limits sent to that pid reach the agent and not a shell.
  std::vector<std::string> launcher = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"};
  // Only root has the override to lose (and the right to drop it).
  if (::geteuid() == 0) {
    // Goes in front of the shell, since a capability taken from the bounding set is lost at the
    // next exec.
    launcher.insert(launcher.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  return launcher;
}

bool SetFileSizeLimit(pid_t pid, std::optional<uint64_t> bytes) {
  rlimit limit{};
  // Read first so that the hard limit is written back unchanged. With nullopt the soft limit rises
  // to that hard limit, whatever the process was given.
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes ? static_cast<rlim_t>(*bytes) : limit.rlim_max;
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

namespace {

// A number field of /proc/<pid>/status ("VmRSS:", "Threads:").
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field has to include its colon. For "VmRSS:    1234 kB", stol skips the blanks and stops
    // before the unit, giving 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

}  // namespace

long ResidentKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long PeakResidentKiB(pid_t pid) { return StatusField(pid, "VmHWM:"); }
long ThreadCount(pid_t pid) { return StatusField(pid, "Threads:"); }

long OpenFdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  // The error_code overloads keep a process that has gone from throwing; if it ends during the
  // count, what was counted so far is returned.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

OpenWatch::OpenWatch(const std::string& folder) {
  // Non-blocking, so that Opened() can read until nothing is left and return.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Reads are reported as well as opens, so one file can appear several times. The watch isn't
  // recursive: files inside subfolders don't show up.
  if (fd_ >= 0) wd_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> OpenWatch::Opened() {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // An event without a name concerns the watched folder itself and is listed as ".".
      names.push_back(ev->len > 0 ? std::string(ev->name) : std::string("."));
      // len counts the padding after the name, so it, and not the name's length, leads to the next
      // event: "a.txt" padded to 16 bytes moves off by 16 + 16 = 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return names;
}

bool OpenWatch::WaitForOpen(const std::string& name, std::chrono::milliseconds deadline,
                            std::vector<std::string>& seen) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Looked at before the deadline, so a deadline of zero still finds an open that has already
    // happened. Names read in the same batch after the match are dropped: for a, b, c and a wait
    // for b, seen gets a and b.
    for (auto& n : Opened()) {
      bool found = n == name;
      seen.push_back(std::move(n));
      if (found) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    // The result of poll doesn't matter: after data, a timeout or an interruption the loop reads
    // again and works out the time left.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::string FaultsTest::APIKey() const {
  std::string key = ReadFile(configDir_ + "/api-key");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

ApiAnswer FaultsTest::Api(const std::string& method, const std::string& target, const std::string& body,
                          std::optional<std::vector<std::string>> authorization) {
  // A client of its own for each request lets several threads call Api at once.
  httplib::Client client("127.0.0.1", agentPort_);
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(Scaled(30s)).count();
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  httplib::Headers headers;
  // nullopt sends the agent's key, an empty list sends no Authorization header, and two values
  // send two headers.
  for (const auto& value : authorization.value_or(std::vector<std::string>{APIKey()})) {
    headers.emplace("Authorization", value);
  }
  httplib::Result r = [&] {
    if (method == "POST") return client.Post(target.c_str(), headers, body, "application/json");
    if (method == "PUT") return client.Put(target.c_str(), headers, body, "application/json");
    if (method == "DELETE") return client.Delete(target.c_str(), headers);
    // Any other method name is sent as GET, without the body.
    return client.Get(target.c_str(), headers);
  }();
  ApiAnswer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  // Parsing without exceptions yields a discarded value for a body that isn't JSON, so callers can
  // still look at status and body.
  a.json = nlohmann::json::parse(r->body, nullptr, false);
  return a;
}

namespace {

std::string QueryEscape(const std::string& s) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values. A space becomes
  // %20 and the two UTF-8 bytes of é become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

ApiAnswer FaultsTest::StartBackup(const std::string& folder, bool paused, const std::string& dest) {
  nlohmann::json record{{"client_folder_path", folder}, {"backup_folder_path", dest}, {"paused", paused}};
  return Api("POST", "/backup", record.dump());
}

ApiAnswer FaultsTest::StopBackup(const std::string& folder) {
  return Api("DELETE", "/backup?client_folder_path=" + QueryEscape(folder));
}

std::vector<nlohmann::json> FaultsTest::FolderEvents(const std::string& name, const std::string& folder) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Events(name)) {
    if (Property(e, "client_folder_path") == folder) out.push_back(std::move(e));
  }
  return out;
}

std::optional<nlohmann::json> FaultsTest::WaitForEnd(const std::string& folder, size_t n,
                                                     std::chrono::milliseconds deadline) {
  auto ofFolder = [&](const nlohmann::json& e) { return Property(e, "client_folder_path") == folder; };
  // n counts from 1 over all the folder's end events, not from the time of the call, so waiting
  // for a second run takes n = 2. The same filter is used below, which is why at(n - 1) finds its
  // element.
  if (!WaitForEventCount(kEnd, n, deadline, ofFolder)) return std::nullopt;
  return FolderEvents(kEnd, folder).at(n - 1);
}

std::vector<std::string> FaultsTest::ErrorMessages(const std::string& cid) const {
  std::vector<std::string> out;
  for (const auto& e : Events(kRunError)) {
    if (Property(e, "cid") == cid) out.push_back(Property(e, "message"));
  }
  return out;
}

::testing::AssertionResult FaultsTest::AgentServes() {
  if (!agent_) return ::testing::AssertionFailure() << "no agent";
  // Polls without waiting, and before the request, so that an ended agent is reported with its
  // exit status and not as an unanswered GET.
  if (auto status = agent_->WaitForExit(0ms)) return ::testing::AssertionFailure() << "the agent ended with " << *status;
  auto listing = Api("GET", "/backup");
  if (listing.status != 200) {
    return ::testing::AssertionFailure() << "GET /backup answered " << listing.status << ": " << listing.body;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FaultsTest::AllStored(const std::string& folder, const std::vector<std::string>& extra,
                                                 const std::string& dest) const {
  auto want = ReadTree(folder);
  auto got = ReadTree(StoredFolder(folder, dest));
  std::set<std::string> allowed(extra.begin(), extra.end());
  // Collects every difference before returning, so one failure message shows them all.
  auto failure = ::testing::AssertionFailure();
  bool ok = true;
  failure << "stored below " << StoredFolder(folder, dest) << ":";
  for (const auto& [rel, content] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      ok = false;
      failure << "\n  missing: " << rel;
    } else if (it->second != content) {
      ok = false;
      failure << "\n  differs: " << rel << " (" << it->second.size() << " of " << content.size() << " bytes)";
    }
  }
  for (const auto& [rel, content] : got) {
    // What a device killed in the middle of an upload leaves behind.
    if (fs::path(rel).filename().string().rfind(".halvo-upload-", 0) == 0) continue;
    // Names in extra are matched as whole paths relative to the folder, such as sub/a.txt. A file
    // with differing content was reported above and isn't listed again as extra.
    if (want.count(rel) || allowed.count(rel)) continue;
    ok = false;
    failure << "\n  extra: " << rel;
  }
  return ok ? ::testing::AssertionSuccess() : failure;
}

std::string FaultsTest::AgentOutput() const {
  std::string all;
  if (agent_) {
    // Standard output comes first as a whole, then standard error, then the log files, so
    // positions in the result say nothing about the order in time.
    for (auto stream : {ChildProcess::kOut, ChildProcess::kErr}) {
      for (const auto& l : agent_->Lines(stream)) all += l.text + "\n";
    }
  }
  for (const char* name : {"out.log", "err.log", "out.log.1", "err.log.1"}) all += ReadFile(logDir_ + "/" + name);
  return all;
}

}  // namespace halvo::faults
