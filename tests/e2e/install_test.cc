// `cmake --install` into a fresh prefix: the programs, the CLI's completion
// scripts and the service definitions land where they belong, and the
// installed service wrapper starts the installed agent from the settings
// file the way systemd and launchd do, with the token kept off the command
// line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"
#include "support/built_paths.h"
#include "support/process.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using halvo::testing::ReadFile;
using halvo::testing::RunProcess;
namespace built = halvo::testing::built;

// Kept relative to the prefix: the tests put it through Installed() both to run the wrapper and to
// look for its absolute path inside the service definitions.
constexpr const char* kService = "libexec/halvo-client-backup/halvo-client-backup-service";

// Every test gets an installation of its own: SetUp installs the build tree into a prefix below
// the test's directory, and Installed() turns a relative path into one there. Settings() builds a
// single map that serves both ways of starting the wrapper, either merged into the child's
// environment or written to a file by WriteSettings().
class InstallTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    prefix_ = dir_.Join("prefix");
    // The prefix is given only here, at install time, so the absolute paths the tests expect in
    // the installed files have to be those of this run. A failed install is a fatal failure in
    // SetUp, and gtest then skips the test body.
    auto installed = RunProcess({built::kCmake, "--install", built::kBuildDir, "--prefix", prefix_});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }

  std::string Installed(const std::string& rel) const { return prefix_ + "/" + rel; }

  // The settings file a user writes, as NAME=value lines.
  std::map<std::string, std::string> Settings(const std::string& token, int localPort) const {
    // The ports are read from simPorts_ at the time of the call, so start the simulator first. The
    // client ID c1 is also part of the heartbeat path the test waits for; change them together.
    return {{"HALVO_CLIENT_BACKUP_CLIENT_ID", "c1"},
            {"HALVO_CLIENT_BACKUP_CLIENT_NAME", "my desk"},
            {"HALVO_CLIENT_BACKUP_DEVICE_HOST", "127.0.0.1"},
            {"HALVO_CLIENT_BACKUP_DEVICE_GATEWAY_PORT", std::to_string(simPorts_.gateway)},
            {"HALVO_CLIENT_BACKUP_DEVICE_INFO_PORT", std::to_string(simPorts_.info)},
            {"HALVO_CLIENT_BACKUP_DEVICE_AUTHENTICATION", token},
            {"HALVO_CLIENT_BACKUP_PORT", std::to_string(localPort)},
            {"HALVO_CLIENT_BACKUP_CONFIG_FOLDER", configDir_},
            {"HALVO_CLIENT_BACKUP_LOG_FOLDER", logDir_ + "/service"}};
  }

  static void WriteSettings(const std::string& path, const std::map<std::string, std::string>& settings) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path);
    out << "# written by the test\n";
    // The quotes are needed because values hold spaces, as in HALVO_CLIENT_BACKUP_CLIENT_NAME="my
    // desk". Nothing is escaped, so a value must not contain a double quote or a line break.
    for (const auto& [name, value] : settings) out << name << "=\"" << value << "\"\n";
  }

  std::string prefix_;
};

TEST_F(InstallTest, PutsProgramsCompletionsAndServiceDefinitionsInPlace) {
  struct File {
    const char* rel;
    bool executable;
  };
  const File kFiles[] = {
      {"bin/halvo-client-backup", true},
      {"bin/halvo-client-backup-cli", true},
      {"bin/halvo-device-sim", true},
      {kService, true},
      {"share/bash-completion/completions/halvo-client-backup-cli", false},
      {"share/zsh/site-functions/_halvo-client-backup-cli", false},
      {"share/systemd/user/halvo-client-backup.service", false},
      {"share/halvo-client-backup/launchd/com.halvo.client-backup.plist", false},
      {"share/halvo-client-backup/agent.env.example", false},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.rel);
    struct stat st {};
    // Fatal, since the mode checks below mean nothing when stat fails.
    ASSERT_EQ(::stat(Installed(f.rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Compared in both directions: a program without the owner's execute bit fails, and so does a
    // completion script or settings example that has it.
    EXPECT_EQ((st.st_mode & S_IXUSR) != 0, f.executable);
  }

  // The completions are the CLI's own output, and bash takes its script.
  const std::string cli = Installed("bin/halvo-client-backup-cli");
  for (const auto& [shell, file] : std::map<std::string, std::string>{
           {"bash", "share/bash-completion/completions/halvo-client-backup-cli"},
           {"zsh", "share/zsh/site-functions/_halvo-client-backup-cli"}}) {
    SCOPED_TRACE(shell);
    auto printed = RunProcess({cli, "completion", shell});
    ASSERT_EQ(printed.exitCode, 0);
    EXPECT_EQ(ReadFile(Installed(file)), printed.out);
  }
  if (fs::exists("/bin/bash")) {
    // With bash -c, the first argument after the script becomes $0, so the path arrives without
    // being quoted into the script text. complete -p fails when nothing is registered for the
    // name, so exit code 0 covers both the sourcing and the registration.
    auto loaded = RunProcess(
        {"/bin/bash", "-c", "source \"$0\" && complete -p halvo-client-backup-cli",
         Installed("share/bash-completion/completions/halvo-client-backup-cli")});
    EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("halvo-client-backup-cli"), std::string::npos) << loaded.out;
  }

  // Both service definitions start the installed wrapper; the unit reads the
  // user's settings file. No token on any command line.
  const std::string unit = ReadFile(Installed("share/systemd/user/halvo-client-backup.service"));
  // The line breaks on both sides pin the whole line: an argument added after the wrapper's path
  // would fail the test.
  EXPECT_NE(unit.find("\nExecStart=" + Installed(kService) + "\n"), std::string::npos) << unit;
  // %h is systemd's own specifier for the home directory and has to reach the installed unit
  // unexpanded.
  EXPECT_NE(unit.find("\nEnvironmentFile=%h/.config/halvo-client-backup/agent.env\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
  const std::string plist = ReadFile(Installed("share/halvo-client-backup/launchd/com.halvo.client-backup.plist"));
  // The match spans two neighbouring elements, including the four spaces of indentation, so it
  // proves that --load-env directly follows the wrapper as its argument. Reformatting the plist
  // breaks it.
  EXPECT_NE(plist.find("<string>" + Installed(kService) + "</string>\n    <string>--load-env</string>"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<string>com.halvo.client-backup</string>"), std::string::npos);
  for (const std::string* text : {&unit, &plist}) EXPECT_EQ(text->find("device-authentication"), std::string::npos);
  EXPECT_NE(ReadFile(Installed(kService)).find("\nagent='" + Installed("bin/halvo-client-backup") + "'\n"), std::string::npos)
      << "the wrapper starts this installation's agent";
}

// The wrapper as systemd starts it (the settings already in the environment)
// and as launchd does (--load-env reads the file from the user's folder).
TEST_F(InstallTest, ServiceWrapperStartsTheInstalledAgentFromTheSettingsFile) {
  // The space in the token also tests the quoting on its way through the settings. The part
  // "install-test" is what the command line is searched for below.
  const std::string token = "Bearer install-test-2c9e";
  ASSERT_TRUE(StartSim({"--access-token", token}));
  struct Case {
    const char* name;
    bool loadsFile;
  };
  const Case kCases[] = {{"systemd: EnvironmentFile", false}, {"launchd: --load-env", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int port = FreeLoopbackPort();
    const auto settings = Settings(token, port);
    // Unset so that a key or configuration folder from the shell running the tests cannot decide
    // the outcome.
    std::map<std::string, std::string> env = {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset},
                                              {"XDG_CONFIG_HOME", halvo::testing::kUnset}};
    std::vector<std::string> argv = {Installed(kService)};
    if (c.loadsFile) {
      // In this case the settings go into the file alone, not into env, so the agent can get them
      // only through --load-env.
      const std::string home = dir_.Join("home");
      WriteSettings(home + "/.config/halvo-client-backup/agent.env", settings);
      env["HOME"] = home;
      argv.push_back("--load-env");
    } else {
      // insert keeps existing keys, but the two maps share none, so all nine settings are added.
      env.insert(settings.begin(), settings.end());
    }
    // On the second pass agent_ still holds the first case's process, which has already exited; it
    // is moved to stopped_ instead of being destroyed by the assignment below.
    if (agent_) stopped_.push_back(std::move(agent_));
    agent_ = std::make_unique<ChildProcess>(argv, env);
    ASSERT_TRUE(agent_->Started());
    // Both cases share one simulator and its output, so a heartbeat from the first agent must not
    // satisfy the second. If 3 are logged at this point, the wait below needs a fourth.
    const size_t beats = sim_->Count(ChildProcess::kErr, "POST /v2/files/client/c1/heartbeat 200");
    ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Listening at [::]:" + std::to_string(port), Scaled(20s)));
    EXPECT_EQ(agent_->Count(ChildProcess::kOut, "Warning: no --device-authentication provided"), 0u);
    ASSERT_TRUE(sim_->WaitFor(
        ChildProcess::kErr,
        [&](const auto& lines) {
          return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                   return l.text.find("POST /v2/files/client/c1/heartbeat 200") != std::string::npos;
                 })) > beats;
        },
        Scaled(20s)))
        << "the device did not take the token";

    // The wrapper became the agent: its command line carries no token.
    std::string cmdline = ReadFile("/proc/" + std::to_string(agent_->Pid()) + "/cmdline");
    // Checked before the token's absence: an empty read, or a command line that is still the
    // wrapper's, would let the next check pass without proving anything.
    EXPECT_NE(cmdline.find("--client-name"), std::string::npos) << "not the agent's command line";
    EXPECT_EQ(cmdline.find("install-test"), std::string::npos);
    EXPECT_TRUE(fs::exists(logDir_ + "/service/out.log")) << "the log folder was not made";

    // The installed CLI finds the agent's key in the configured folder.
    auto listed = RunProcess({Installed("bin/halvo-client-backup-cli"), "-s", "http://127.0.0.1:" + std::to_string(port),
                              "--config-folder", configDir_, "backups", "list"},
                             {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset}});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;

    // The signal goes to the process that was started as the wrapper. Waiting for its exit also
    // keeps the next case's agent from running beside this one on the same configuration folder.
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    EXPECT_EQ(agent_->WaitForExit(Scaled(15s)), 0);
  }
}

// Both runs are expected to end in the wrapper with exit code 1, so no simulator is started.
TEST_F(InstallTest, ServiceWrapperWithoutSettingsSaysWhatIsMissing) {
  const std::string home = dir_.Join("empty-home");
  fs::create_directories(home);
  // With XDG_CONFIG_HOME unset the file is looked for below HOME, which makes the path in the
  // message predictable.
  auto noFile = RunProcess({Installed(kService), "--load-env"}, {{"HOME", home}, {"XDG_CONFIG_HOME", halvo::testing::kUnset}});
  EXPECT_EQ(noFile.exitCode, 1);
  EXPECT_NE(noFile.err.find("cannot read " + home + "/.config/halvo-client-backup/agent.env"), std::string::npos)
      << noFile.err;
  // Without --load-env the environment is the only source of settings, so the error names the
  // variable instead of a file.
  auto noID = RunProcess({Installed(kService)}, {{"HALVO_CLIENT_BACKUP_CLIENT_ID", halvo::testing::kUnset}});
  EXPECT_EQ(noID.exitCode, 1);
  EXPECT_NE(noID.err.find("HALVO_CLIENT_BACKUP_CLIENT_ID is not set"), std::string::npos) << noID.err;
}

}  // namespace
}  // namespace halvo::e2e
