/*
 * Checks the agent's command-line handling by running a built probe as a child process, since
 * help, version and rejected command lines end the whole process. The fixture gives the probe a
 * controlled environment and a temporary home, and the tests compare its exit status and output
 * streams. Settings are read from the name=value lines the probe prints once parsing has returned.
 * The last test needs no process and calls DefaultConfigFolder directly.
 */
#include "agent/runtime/parse_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/built_paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

const std::string kProbe = testing::built::kParseArgsProbe;

// CONFIG is a placeholder, because the default folder lies under a home directory that differs
// from test to test; Usage() fills it in. The rest is compared byte for byte, tabs included, so a
// changed help text or default must be changed here too.
const std::string kUsage =
    "Usage of " + kProbe +
    ":\n"
    "  -client-id string\n"
    "    \tclient id\n"
    "  -client-name string\n"
    "    \tclient name\n"
    "  -client-type string\n"
    "    \tclient type\n"
    "  -config-folder string\n"
    "    \tconfig folder (default \"CONFIG\")\n"
    "  -device-authentication string\n"
    "    \tauthentication token for calling APIs on the device\n"
    "  -device-gateway-port string\n"
    "    \tgateway port of the device (default \"80\")\n"
    "  -device-host string\n"
    "    \tgateway host of the device (default \"halvo.local\")\n"
    "  -device-info-port string\n"
    "    \tport for retrieving device info (default \"9527\")\n"
    "  -h\tprint help\n"
    "  -log-folder string\n"
    "    \tlog folder\n"
    "  -port string\n"
    "    \tport to listen on for this module (default \"3721\")\n"
    "  -v\tprint version string\n";

class ParseArgsTest : public ::testing::Test {
 protected:
  // emplace leaves a key that is already present alone, so a variable passed by the test wins over
  // these defaults. The defaults keep the environment of whoever runs the tests from changing the
  // results.
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), kProbe);
    env.emplace("HOME", home_.path());
    env.emplace("XDG_CONFIG_HOME", testing::kUnset);
    env.emplace("HALVO_CLIENT_BACKUP_SCAN_THROTTLING", testing::kUnset);
    env.emplace("HALVO_CLIENT_BACKUP_TRANSFER_THROTTLING", testing::kUnset);
    env.emplace("HALVO_CLIENT_BACKUP_UPLOAD_LIMIT", testing::kUnset);
    env.emplace("HALVO_CLIENT_BACKUP_DEVICE_AUTHENTICATION", testing::kUnset);
    return RunProcess(args, env);
  }
  // Mixes one and two dashes, and values given with = or as the next argument, so the tests built
  // on it cover these spellings too.
  std::vector<std::string> Required() { return {"-client-id", "c1", "--client-name=n", "-client-type", "t"}; }
  std::string Usage() const {
    return std::regex_replace(kUsage, std::regex("CONFIG"), home_.path() + "/.config/halvo-client-backup");
  }
  // Drops the date and time of each log line.
  static std::string Lines(const std::string& text) {
    // The captured line start is put back through $1, so only the stamp goes: "\n2024/01/02
    // 03:04:05 ERROR: x" becomes "\nERROR: x".
    return std::regex_replace(text, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "$1");
  }

  TempDir home_;
};

// Empty standard output also shows that parseArgs ended the process itself, since the probe prints
// its settings after the call returns.
TEST_F(ParseArgsTest, HelpAndVersionExitZeroEvenWithoutRequiredFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case kCases[] = {
      {"-h", {"-h"}, Usage()},
      {"--h", {"--h"}, Usage()},
      {"-help", {"-help"}, Usage()},
      {"-v", {"-v"}, "0.0.1\n"},
      {"--v=true", {"--v=true"}, "0.0.1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.out, "");
  }
}

// Status 2 marks a line the parser cannot read, against 1 for values refused after parsing. The
// output is compared without Lines(), so these messages must carry no time stamp.
TEST_F(ParseArgsTest, RejectedCommandLinesExitTwoWithParserLineAndUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantLine;
  };
  const Case kCases[] = {
      {"unknown flag", {"--bogus"}, "flag provided but not defined: -bogus\n"},
      {"missing value", {"-port"}, "flag needs an argument: -port\n"},
      {"bad switch value", {"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.wantLine + Usage());
  }
}

// Each case supplies one flag more than the one before, so the error moves on to the next flag.
// Only the first missing flag is reported.
TEST_F(ParseArgsTest, RequiredFlagsAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantError;
  };
  const Case kCases[] = {
      {"all missing", {}, "ERROR: --client-id is required\n\n"},
      {"name missing", {"-client-id", "c"}, "ERROR: --client-name is required\n\n"},
      {"type missing", {"-client-id", "c", "-client-name", "n"}, "ERROR: --client-type is required\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Lines(r.err), c.wantError + Usage());
  }
}

TEST_F(ParseArgsTest, PortMustBeDecimalButRangeIsNotChecked) {
  struct Case {
    const char* port;
    int wantExit;
  };
  // 99999 is above the highest TCP port and still passes, as does an empty value, while 7a fails
  // because the whole text must be a number. Accepted text is kept as typed: +7 is printed as
  // port=+7.
  const Case kCases[] = {{"abc", 1}, {"-5", 0}, {"99999", 0}, {"", 0}, {"+7", 0}, {"7a", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    auto args = Required();
    args.push_back("-port=" + std::string(c.port));
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, c.wantExit);
    if (c.wantExit == 1) EXPECT_EQ(Lines(r.err), "ERROR: --port is not a valid port number\n\n" + Usage());
    else EXPECT_NE(r.out.find("port=" + std::string(c.port) + "\n"), std::string::npos);
  }
}

TEST_F(ParseArgsTest, DefaultsAndFlagsAfterOtherArgumentsAreIgnored) {
  auto args = Required();
  // The first argument that is not a flag ends flag parsing, so the -port=1 after it is never read
  // and the port stays 3721.
  args.push_back("stray");
  args.push_back("-port=1");
  auto r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("port=3721\nhost=halvo.local\ngateway=80\ninfo=9527\nauth=\nconfig=" + home_.path() +
                       "/.config/halvo-client-backup\nlog=\nscan=4\ntransfer=4\n"),
            std::string::npos)
      << r.out;
  // What comes before port= is log output, which shares standard output with the settings when no
  // log folder is given. The warning appears because neither flag nor environment supplies a
  // token.
  EXPECT_EQ(Lines(r.out.substr(0, r.out.find("port="))),
            "INFO:  Warning: no --device-authentication provided. Any initial API call to the device might failed to "
            "get authenticated.\nINFO:  probe done\n");
}

TEST_F(ParseArgsTest, ThrottlingFromEnvironment) {
  struct Case {
    const char* scan;
    const char* transfer;
    std::string want;
  };
  // Text that is no number, an empty value, zero and a negative number fall back to 4, while a
  // leading plus is accepted: +6 gives 6.
  const Case kCases[] = {
      {"8", "2", "scan=8\ntransfer=2\n"},
      {"abc", "", "scan=4\ntransfer=4\n"},
      {"0", "-3", "scan=4\ntransfer=4\n"},
      {"+6", "1", "scan=6\ntransfer=1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scan);
    auto r = Run(Required(), {{"HALVO_CLIENT_BACKUP_SCAN_THROTTLING", c.scan},
                              {"HALVO_CLIENT_BACKUP_TRANSFER_THROTTLING", c.transfer}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

// The limit is taken as given; start-up checks it when the limiter takes it.
TEST_F(ParseArgsTest, UploadLimitFromEnvironment) {
  for (const char* given : {"08:00,2M 18:00,off", "not a limit", ""}) {
    SCOPED_TRACE(given);
    auto r = Run(Required(), {{"HALVO_CLIENT_BACKUP_UPLOAD_LIMIT", given}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("upload_limit=" + std::string(given) + "\n"), std::string::npos) << r.out;
  }
  auto unset = Run(Required());
  EXPECT_NE(unset.out.find("upload_limit=\n"), std::string::npos) << unset.out;
}

// A token from the environment is enough to silence the missing-token warning; when both are
// given, the flag wins.
TEST_F(ParseArgsTest, TokenFromEnvironmentUnlessTheFlagIsGiven) {
  auto r = Run(Required(), {{"HALVO_CLIENT_BACKUP_DEVICE_AUTHENTICATION", "envtoken"}});
  EXPECT_NE(r.out.find("auth=envtoken\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Warning"), std::string::npos);
  auto args = Required();
  args.push_back("-device-authentication=flagtoken");
  r = Run(args, {{"HALVO_CLIENT_BACKUP_DEVICE_AUTHENTICATION", "envtoken"}});
  EXPECT_NE(r.out.find("auth=flagtoken\n"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("flagtoken\n" "INFO"), std::string::npos);
}

TEST_F(ParseArgsTest, ConfigFolderIsCreatedWithParents) {
  TempDir dir;
  auto args = Required();
  std::string folder = dir.Join("a/b/c");
  args.push_back("-config-folder=" + folder);
  auto r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ParseArgsTest, ConfigFolderThatCannotBeCreatedEndsWithOne) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so mkdir fails whatever rights the
  // tests run with; mere permissions would not stop root.
  dir.WriteFile("file", "x");
  auto args = Required();
  args.push_back("-config-folder=" + dir.Join("file/sub"));
  auto r = Run(args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(Lines(r.err).find("ERROR: Could not create config folder: mkdir " + dir.Join("file/sub")),
            std::string::npos)
      << r.err;
  // Usage is not printed here, unlike for a missing required flag, which also ends with status 1.
  EXPECT_EQ(r.err.find("Usage of"), std::string::npos);
}

TEST_F(ParseArgsTest, LogFolderRotatesAndSplitsStreams) {
  TempDir logs;
  // Only out.log exists beforehand, so one run shows both outcomes: out.log is moved to out.log.1,
  // and the absent err.log gives a message without stopping the run.
  logs.WriteFile("out.log", "previous out\n");
  auto args = Required();
  args.push_back("-log-folder=" + logs.path());
  auto r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Log folder: " + logs.path() + "\nCould not backup log file for err: stat " +
                            logs.Join("err.log") + ": No such file or directory\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(testing::ReadFile(logs.Join("out.log.1")), "previous out\n");
  std::string out = Lines(testing::ReadFile(logs.Join("out.log")));
  EXPECT_NE(out.find("INFO:  probe done\n"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(logs.Join("err.log")), "");
  // Output written straight to the standard streams reaches the console only.
  EXPECT_EQ(out.find("port="), std::string::npos);
}

// Unlike the config folder, a missing log folder does not have to be creatable: the run goes on
// with status 0, and its log lines appear on standard output.
TEST_F(ParseArgsTest, MissingLogFolderFallsBackToConsole) {
  TempDir dir;
  std::string missing = dir.Join("none");
  auto args = Required();
  args.push_back("-log-folder=" + missing);
  auto r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* s : {"out", "err"}) {
    SCOPED_TRACE(s);
    EXPECT_NE(r.out.find("Could not backup log file for " + std::string(s) + ": stat " + missing + "/" + s +
                         ".log: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Could not create log file for " + std::string(s) + ": open " + missing + "/" + s +
                         ".log: No such file or directory\n"),
              std::string::npos);
  }
  EXPECT_NE(r.out.find("probe done"), std::string::npos);
}

TEST(DefaultConfigFolderTest, FollowsTheConfigurationHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string home;
    std::string want;
  };
  // The XDG value counts only if it is absolute once a leading ~ or $HOME is replaced: "conf"
  // falls back to /home/u/.config, while "~/c" becomes /home/u/c. An empty home is no error and
  // gives a path under the root.
  const Case kCases[] = {
      {"absolute xdg", "/x/conf", "/home/u", "/x/conf/halvo-client-backup"},
      {"relative xdg ignored", "conf", "/home/u", "/home/u/.config/halvo-client-backup"},
      {"tilde", "~/c", "/home/u", "/home/u/c/halvo-client-backup"},
      {"$HOME", "$HOME/c", "/home/u", "/home/u/c/halvo-client-backup"},
      {"no xdg", std::nullopt, "/home/u", "/home/u/.config/halvo-client-backup"},
      {"empty home", std::nullopt, "", "/.config/halvo-client-backup"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultConfigFolder(c.xdg, c.home), c.want);
  }
}

}  // namespace
}  // namespace halvo
