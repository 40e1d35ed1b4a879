/*
 * Runs the device, the agent and the CLI as child processes and reads back what they leave on
 * disk. StartSim learns the device's ports from its first output line, StartAgent hands those
 * ports on and learns the agent's own port, and the CLI calls use that one. So the order is
 * UseEndpoint if nginx is wanted, then StartSim, StartAgent and the CLI, unless a test passes
 * fixed ports. Results come back through the event log and the stored files, which the wait and
 * compare helpers read afresh at each call.
 */
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/context.h"
#include "support/built_paths.h"
#include "support/process.h"

namespace halvo::e2e {

namespace fs = std::filesystem;
using halvo::testing::ReadFile;

// gtest puts this into the test's name, so each endpoint needs its own text made of letters,
// digits or underscores.
std::string EndpointName(const ::testing::TestParamInfo<Endpoint>& info) {
  return info.param == Endpoint::kDevice ? "DeviceWebDAV" : "NginxWebDAV";
}

// A blank line ends a block and the next non-blank line opens one, so several blank lines in a row
// add no empty blocks. A line without ": " still opens a block but stores nothing.
std::vector<ListedBackup> ParseListing(const std::string& out) {
  std::vector<ListedBackup> blocks;
  std::istringstream in(out);
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      inBlock = false;
      continue;
    }
    if (!inBlock) blocks.emplace_back();
    inBlock = true;
    // Only the first ": " splits, so a value may hold more of them: "  Folder: /a: b" gives the
    // label "Folder" and the value "/a: b".
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string label = line.substr(0, colon);
    label.erase(0, label.find_first_not_of(' '));
    blocks.back()[label] = line.substr(colon + 2);
  }
  return blocks;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing, so a root that does not exist gives
  // an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so the second test is what keeps links to files out.
    if (it->is_regular_file() && !it->is_symlink()) {
      files[it->path().lexically_relative(root).string()] = ReadFile(it->path().string());
    }
  }
  return files;
}

// Files already below the root but not named here stay as they are; a named one is replaced whole.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    auto p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
  // leave. The same seed repeats the same bytes, so a shorter result is a prefix of a longer one.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void E2ETest::SetUp() {
  stateDir_ = dir_.Join("device");
  configDir_ = dir_.Join("config");
  logDir_ = dir_.Join("logs");
  fs::create_directories(logDir_);
}

void E2ETest::TearDown() {
  std::vector<std::pair<std::string, const ChildProcess*>> programs;
  for (const auto& p : stopped_) programs.emplace_back("an earlier run", p.get());
  if (sim_) programs.emplace_back("halvo-device-sim", sim_.get());
  if (agent_) programs.emplace_back("halvo-client-backup", agent_.get());
  // A sanitizer report in any program fails the test that drove it.
  for (const auto& [name, p] : programs) {
    EXPECT_EQ(p->Count(ChildProcess::kErr, "Sanitizer"), 0u) << name << "\n" << p->Transcript(400);
  }
  // Comes after the sanitizer checks, so a failure they raise also prints the transcripts.
  if (HasFailure()) {
    for (const auto& [name, p] : programs) std::cerr << "===== " << name << "\n" << p->Transcript();
    if (nginx_) std::cerr << "===== nginx error log\n" << nginx_->ErrorLog();
  }
  // The agent goes first, so that it does not outlive the device it talks to.
  agent_.reset();
  sim_.reset();
}

// Call it before StartSim, which looks at nginx_ to choose its arguments. The skip and the
// assertion return from this function only, so a caller has to check for them before it goes on.
void E2ETest::UseEndpoint(Endpoint endpoint) {
  if (endpoint != Endpoint::kNginx) return;
  if (auto missing = halvo::testing::NginxDavServer::MissingReason()) GTEST_SKIP() << *missing;
  nginx_ = std::make_unique<halvo::testing::NginxDavServer>();
  ASSERT_EQ(nginx_->StartError(), "");
}

bool E2ETest::StartSim(const std::vector<std::string>& extraArgs, SimPorts ports) {
  // Moving keeps the old run's output for TearDown but does not stop the process; a test that
  // reuses its ports calls StopSim first.
  if (sim_) stopped_.push_back(std::move(sim_));
  std::vector<std::string> argv = {halvo::testing::built::kDeviceSim, "--state-dir", stateDir_};
  // With nginx, its folder is the device's storage: the device's figures
  // and transfer lists see what nginx received.
  if (nginx_) {
    argv.insert(argv.end(), {"--transfer-port", std::to_string(nginx_->Port()), "--storage-dir", nginx_->DataRoot()});
  }
  if (ports.info) argv.insert(argv.end(), {"--info-port", std::to_string(ports.info)});
  if (ports.gateway) argv.insert(argv.end(), {"--gateway-port", std::to_string(ports.gateway)});
  if (ports.webdav) argv.insert(argv.end(), {"--webdav-port", std::to_string(ports.webdav)});
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  sim_ = std::make_unique<ChildProcess>(argv);
  if (!sim_->Started()) return false;
  bool ready = sim_->WaitFor(
      ChildProcess::kOut, [](const auto& lines) { return !lines.empty(); }, Scaled(20s));
  if (!ready) return false;
  try {
    auto line = nlohmann::json::parse(sim_->Lines(ChildProcess::kOut).front().text);
    // A missing or non-numeric port throws before the assignment, so simPorts_ keeps its earlier
    // values.
    simPorts_ = {line.at("info_port").get<int>(), line.at("gateway_port").get<int>(), line.at("webdav_port").get<int>()};
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// sim_ stays set, so the output of the stopped run can still be read until the next StartSim sets
// it aside.
std::optional<int> E2ETest::StopSim() {
  if (!sim_) return std::nullopt;
  sim_->Signal(SIGTERM);
  return sim_->WaitForExit(Scaled(20s));
}

bool E2ETest::StartAgent(const std::vector<std::string>& extraArgs, std::optional<SimPorts> ports,
                         bool waitUntilListening) {
  // The earlier agent is not stopped by this, which lets a test run two on one config folder.
  if (agent_) stopped_.push_back(std::move(agent_));
  SimPorts device = ports.value_or(simPorts_);
  std::vector<std::string> argv = agentLauncher_;
  argv.insert(argv.end(), {halvo::testing::built::kAgent,
                                   "--client-id", kClientID,
                                   "--client-name", "desk",
                                   "--client-type", "linux",
                                   "--device-host", "127.0.0.1",
                                   "--device-gateway-port", std::to_string(device.gateway),
                                   "--device-info-port", std::to_string(device.info),
                                   "--port=",
                                   "--config-folder", configDir_,
                                   "--log-folder", logDir_});
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // The key comes from the config folder, where the agent keeps it.
  std::map<std::string, std::string> env = agentEnv_;
  // Set after the copy, so it wins over an entry of the same name in agentEnv_.
  env["HALVO_CLIENT_BACKUP_API_KEY"] = halvo::testing::kUnset;
  agent_ = std::make_unique<ChildProcess>(argv, env);
  if (!agent_->Started()) return false;
  // Returns before agentPort_ is touched: the CLI calls keep going to the previous agent until the
  // test sets the port itself.
  if (!waitUntilListening) return true;
  auto listening = agent_->WaitForLine(ChildProcess::kOut, "Listening at ", Scaled(30s));
  if (!listening) return false;
  agentPort_ = std::stoi(listening->text.substr(listening->text.rfind(':') + 1));
  return agentPort_ > 0;
}

CliResult E2ETest::Cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {halvo::testing::built::kCli, "-s", "http://127.0.0.1:" + std::to_string(agentPort_),
                                   "--config-folder", configDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess cli(argv, {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset}});
  CliResult r;
  if (!cli.Started()) return r;
  r.exitCode = cli.WaitForExit(Scaled(30s));
  if (!r.exitCode) return r;
  // The exit can be seen before the last output has been read. The condition never holds, so each
  // wait lasts until its stream ends or the deadline passes.
  cli.WaitFor(
      ChildProcess::kOut, [](const auto&) { return false; }, Scaled(5s));
  cli.WaitFor(
      ChildProcess::kErr, [](const auto&) { return false; }, Scaled(5s));
  for (const auto& l : cli.Lines(ChildProcess::kOut)) r.out += l.text + "\n";
  for (const auto& l : cli.Lines(ChildProcess::kErr)) r.err += l.text + "\n";
  return r;
}

CliResult E2ETest::CliIn(const std::string& workdir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {halvo::testing::built::kCli, "-s", "http://127.0.0.1:" + std::to_string(agentPort_),
                                   "--config-folder", configDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = halvo::testing::RunProcess(argv, {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset}}, workdir,
                                        Scaled(30s));
  CliResult r;
  // As in Cli, an empty exit code means the deadline passed; here the output is handed over even
  // then.
  if (!run.timedOut) r.exitCode = run.exitCode;
  r.out = run.out;
  r.err = run.err;
  return r;
}

std::vector<ListedBackup> E2ETest::List() {
  auto r = Cli({"backups", "list"});
  // The check does not stop the test, so after a failed call the caller gets whatever blocks the
  // output still held.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return ParseListing(r.out);
}

std::vector<nlohmann::json> E2ETest::Events(const std::string& name) const {
  std::vector<nlohmann::json> events;
  std::ifstream in(stateDir_ + "/events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // The device appends whole lines; a line being written has no end yet.
    if (in.eof()) break;
    try {
      auto event = nlohmann::json::parse(line);
      // An empty name keeps every event. On JSON that is not an object, value() throws, which is
      // reported below like a line that does not parse.
      if (name.empty() || event.value("name", "") == name) events.push_back(std::move(event));
    } catch (const std::exception&) {
      ADD_FAILURE() << "not a JSON line in the device's event log: " << line;
    }
  }
  return events;
}

bool E2ETest::WaitForEvents(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                            std::chrono::milliseconds deadline) {
  Context wait = Context::Background().WithTimeout(deadline);
  do {
    if (done(Events())) return true;
  } while (wait.SleepFor(20ms));
  // One last look, for events that arrived during the final sleep.
  return done(Events());
}

// Counts from the start of the log, not from the call: after one finished backup, waiting for 1
// end event returns at once. To wait for a later one, raise n or narrow it with match.
bool E2ETest::WaitForEventCount(const std::string& name, size_t n, std::chrono::milliseconds deadline,
                                const std::function<bool(const nlohmann::json&)>& match) {
  return WaitForEvents(
      [&](const std::vector<nlohmann::json>& events) {
        size_t count = 0;
        for (const auto& e : events) count += e.value("name", "") == name && (!match || match(e));
        return count >= n;
      },
      deadline);
}

std::string E2ETest::Property(const nlohmann::json& event, const std::string& name) const {
  auto props = event.find("properties");
  // The contains test must come first, as operator[] on a const object requires the key to exist.
  // The marker lets a comparison fail with readable text instead of an exception.
  if (props == event.end() || !props->contains(name) || !(*props)[name].is_string()) return "<absent>";
  return (*props)[name].get<std::string>();
}

std::string E2ETest::StoredFolder(const std::string& folder, const std::string& dest) const {
  std::string root = nginx_ ? nginx_->DataRoot() : stateDir_ + "/storage";
  // The folder is an absolute path and brings its own slash: "/tmp/docs" to "Backups" gives
  // "Backups/c1/tmp/docs" below the root.
  return root + "/" + dest + "/" + kClientID + folder;
}

::testing::AssertionResult E2ETest::SameFiles(const std::string& folder, const std::string& dest) const {
  auto want = ReadTree(folder);
  // A stored folder that does not exist reads as empty, so it equals a source without regular
  // files. Links are left out on both sides.
  auto got = ReadTree(StoredFolder(folder, dest));
  if (want == got) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "stored below " << StoredFolder(folder, dest) << ":";
  for (const auto& [rel, content] : want) {
    auto it = got.find(rel);
    if (it == got.end()) failure << "\n  missing: " << rel;
    else if (it->second != content) failure << "\n  differs: " << rel << " (" << it->second.size() << " of " << content.size() << " bytes)";
  }
  for (const auto& [rel, content] : got) {
    if (!want.count(rel)) failure << "\n  extra: " << rel;
  }
  return failure;
}

std::string E2ETest::DeviceHash() const {
  // The file may end in a newline, which would break comparisons with the hash as it appears
  // inside a log line.
  std::string hash = ReadFile(stateDir_ + "/device_hash");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

std::string E2ETest::ConfigText() const { return ReadFile(configDir_ + "/config.yaml"); }

}  // namespace halvo::e2e
