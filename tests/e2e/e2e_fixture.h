// The three real programs as a user runs them: the development device, the
// agent against it, and the CLI against the agent. Every program runs as a
// process on free loopback ports with folders of the test's own, is killed
// with its process group when the test ends, and every wait has a deadline
// (scaled up in sanitizer builds).
//
// The uploads go to the device's own WebDAV endpoint, or, with the nginx
// endpoint, to a real nginx whose port the device hands out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/remote/nginx_dav_server.h"
#include "common/context.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace halvo::e2e {

using halvo::testing::ChildProcess;
using halvo::testing::Scaled;
using halvo::testing::TempDir;
using namespace std::chrono_literals;

enum class Endpoint { kDevice, kNginx };
std::string EndpointName(const ::testing::TestParamInfo<Endpoint>& info);

struct SimPorts {
  int info = 0;
  int gateway = 0;
  int webdav = 0;
};

struct CliResult {
  std::optional<int> exitCode;  // nullopt: still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// One folder backup block of `backups list`: label (without ": ") -> value.
using ListedBackup = std::map<std::string, std::string>;
std::vector<ListedBackup> ParseListing(const std::string& out);

using halvo::testing::FreeLoopbackPort;

// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> ReadTree(const std::string& root);
// Writes every file (relative path -> content), creating folders.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files);
// `n` bytes that differ from file to file (by `seed`).
std::string Bytes(size_t n, unsigned seed);

class E2ETest : public ::testing::Test {
 protected:
  static constexpr const char* kClientID = "c1";

  void SetUp() override;
  void TearDown() override;

  // Starts nginx when the endpoint is kNginx (skips the test without it).
  void UseEndpoint(Endpoint endpoint);

  // Starts the device with the state folder of this test; `ports` fixes
  // them (0: the system chooses). False when it did not report ready.
  bool StartSim(const std::vector<std::string>& extraArgs = {}, SimPorts ports = {});
  // SIGTERM; the exit status.
  std::optional<int> StopSim();

  // Starts the agent against `ports` (default: the running device's) on a
  // port the system chooses. With `waitUntilListening` it returns once the
  // local API listens (false when it never does).
  bool StartAgent(const std::vector<std::string>& extraArgs = {}, std::optional<SimPorts> ports = std::nullopt,
                  bool waitUntilListening = true);

  // Runs the CLI against the agent with the key from the agent's config
  // folder, as a user on the same machine does.
  CliResult Cli(const std::vector<std::string>& args);
  // The same from the directory `workdir`, as a user in a shell there.
  CliResult CliIn(const std::string& workdir, const std::vector<std::string>& args);
  std::vector<ListedBackup> List();

  // Events the device received (its event log), optionally by name.
  std::vector<nlohmann::json> Events(const std::string& name = "") const;
  // Waits until `done` holds for the event log.
  bool WaitForEvents(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                     std::chrono::milliseconds deadline);
  // Waits until `n` events named `name` (and matching `match`) arrived.
  bool WaitForEventCount(const std::string& name, size_t n, std::chrono::milliseconds deadline,
                         const std::function<bool(const nlohmann::json&)>& match = {});

  // Where the device stores the backup of `folder` to destination `dest`.
  std::string StoredFolder(const std::string& folder, const std::string& dest) const;
  // The folder's files and the stored ones are the same set, byte for byte.
  ::testing::AssertionResult SameFiles(const std::string& folder, const std::string& dest) const;

  std::string ConfigText() const;
  // The device's hash, by which the agent keys its configuration.
  std::string DeviceHash() const;
  std::string Property(const nlohmann::json& event, const std::string& name) const;

  TempDir dir_;
  std::string stateDir_, configDir_, logDir_;
  std::unique_ptr<halvo::testing::NginxDavServer> nginx_;
  std::unique_ptr<ChildProcess> sim_;
  SimPorts simPorts_;
  std::unique_ptr<ChildProcess> agent_;
  int agentPort_ = 0;
  // Tests that change how the agent runs: programs put in front of its
  // command line (each sets something up and then executes the rest, so the
  // agent keeps the process id), and variables added to its environment.
  std::vector<std::string> agentLauncher_;
  std::map<std::string, std::string> agentEnv_;
  // Earlier runs of a program restarted by the test, for failure reports.
  std::vector<std::unique_ptr<ChildProcess>> stopped_;
};

}  // namespace halvo::e2e
