// The real agent against the development device, with faults put in its way:
// the device or its WebDAV endpoint failing, the backed-up folder changing
// under the run, the configuration folder refusing writes. Builds on the
// end-to-end fixture and adds what fault tests need: the local API called
// directly (with or without the key), waits for a folder's run events, the
// agent's memory, launchers that run the agent without root's file-access
// override, and a watch that tells whether a file was ever opened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_fixture.h"

namespace halvo::faults {

using e2e::Bytes;
using e2e::ReadTree;
using e2e::SimPorts;
using e2e::WriteTree;
using halvo::testing::ChildProcess;
using halvo::testing::Scaled;
using namespace std::chrono_literals;

inline constexpr const char* kDest = "Backups";
inline constexpr const char* kBegin = "client:run_backup_begin";
inline constexpr const char* kProgress = "client:run_backup_progress";
inline constexpr const char* kRunError = "client:run_backup_error";
inline constexpr const char* kEnd = "client:run_backup_end";

struct ApiAnswer {
  int status = 0;  // 0: no answer at all
  std::string body;
  nlohmann::json json;  // the body parsed, or discarded when it is not JSON
  std::string Message() const;
};

// Put in front of the agent's command line: as root, the agent runs without
// the capabilities that let root ignore file permissions (setpriv), so a
// folder made read-only or a file made unreadable stops it as it stops any
// user; and it runs with SIGXFSZ ignored, so that a file-size limit set on it
// later makes writes past the limit fail with EFBIG (a full disk) instead of
// killing it.
std::vector<std::string> UnprivilegedLauncher();

// Sets the largest file the process may write (bytes; nullopt: no limit).
// Only the soft limit changes: raising it again needs no privilege.
bool SetFileSizeLimit(pid_t pid, std::optional<uint64_t> bytes);

// The resident memory of a process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid);
// The most resident memory the process has had, in KiB (0: unreadable).
long PeakResidentKiB(pid_t pid);
// The process's threads and open file descriptors (0: unreadable).
long ThreadCount(pid_t pid);
long OpenFdCount(pid_t pid);

// Reports whether any process opened a file in a folder while watched.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Watching() const { return wd_ >= 0; }
  // Names opened since the watch began (or since the last call).
  std::vector<std::string> Opened();
  // Waits until `name` is opened; the names opened up to it go to `seen`.
  bool WaitForOpen(const std::string& name, std::chrono::milliseconds deadline, std::vector<std::string>& seen);

 private:
  int fd_ = -1;
  int wd_ = -1;
};

class FaultsTest : public e2e::E2ETest {
 protected:
  std::string APIKey() const;
  // One request to the local API. `authorization` holds the Authorization
  // headers to send; by default one, with the agent's key.
  ApiAnswer Api(const std::string& method, const std::string& target, const std::string& body = "",
                std::optional<std::vector<std::string>> authorization = std::nullopt);
  // POST /backup for `folder`.
  ApiAnswer StartBackup(const std::string& folder, bool paused = false, const std::string& dest = kDest);
  ApiAnswer StopBackup(const std::string& folder);

  // The events named `name` of `folder`'s runs.
  std::vector<nlohmann::json> FolderEvents(const std::string& name, const std::string& folder) const;
  // The n-th end event of `folder`.
  std::optional<nlohmann::json> WaitForEnd(const std::string& folder, size_t n,
                                           std::chrono::milliseconds deadline = Scaled(60s));
  // The messages of the error events of the run `cid`.
  std::vector<std::string> ErrorMessages(const std::string& cid) const;

  // The agent process is alive and its local API answers.
  ::testing::AssertionResult AgentServes();

  // Every file of `folder` is stored byte for byte; the device may hold more
  // (files deleted here after they were sent) but for the names in `extra`
  // only, and never its own unfinished upload temporaries.
  ::testing::AssertionResult AllStored(const std::string& folder, const std::vector<std::string>& extra = {},
                                       const std::string& dest = kDest) const;

  // Everything the running agent wrote: both streams and its log files.
  std::string AgentOutput() const;
};

}  // namespace halvo::faults
