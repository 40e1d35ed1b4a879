// halvo-client-backup-cli run as a process against a fake agent: whole
// outputs, exit statuses and the requests that reach the agent.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fake_agent.h"
#include "support/built_paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

using halvo::testing::FakeAgent;
using halvo::testing::ProcessResult;
using halvo::testing::RecordedRequest;
using halvo::testing::TempDir;
using Args = std::vector<std::string>;

// Without a newline, find returns npos and substr takes the whole text, so a one-line or empty
// stderr comes back as it is. Tests use it where the usage that follows an error is not what they
// check.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Builds the expected text for a time that is only known when the test runs. gmtime_r keeps it
// independent of the zone the test itself runs in, and Env gives the CLI TZ=UTC to match.
// 1700000000 becomes 2023-11-14T22:13:20Z.
std::string UTCText(int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&v, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own home folder and
// its own agent. Within one test both last across runs: answers stay set until replaced, and
// requests pile up.
class CLIProcessTest : public ::testing::Test {
 protected:
  // The CLI's environment is built from scratch, so an API key or config folder set for the person
  // running the tests cannot change a result. Extra entries are appended, not merged: a name that
  // is already in the base list would stand there twice.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + ConfigHome(),
                                    "TZ=UTC"};
    // Sanitizer settings are the one thing passed through, so a CLI built with a sanitizer obeys
    // the same options as the test. Names that are unset are skipped, since a std::string must not
    // be built from a null pointer.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Given to the CLI as XDG_CONFIG_HOME. Its default config folder is halvo-client-backup below
  // this, which is where the key file tests put api-key.
  std::string ConfigHome() const { return home_.Join("config"); }

  ProcessResult Run(const Args& args, const std::vector<std::string>& extraEnv = {}) const {
    auto result = testing::RunProcess(testing::built::kCli, args, Env(extraEnv));
    // A timeout has to be an EXPECT: ASSERT returns without a value and would not compile in a
    // function that returns one. The caller therefore goes on with the result of the timed-out
    // run, and its own checks may fail as well.
    EXPECT_FALSE(result.timedOut);
    return result;
  }
  // The persistent flag goes last: it must work after the command too.
  ProcessResult RunAgainstAgent(Args args, const std::vector<std::string>& extraEnv = {}) const {
    // The arguments were taken by value, so the caller's list stays as it was and can be used
    // again for UsageOf. Being last also means that a flag still waiting for its value would
    // swallow "-s"; tests of such input must call Run themselves.
    args.push_back("-s");
    args.push_back(agent_.URL());
    return Run(args, extraEnv);
  }
  // What follows an error: the command's help without its description line.
  std::string UsageOf(Args command) const {
    command.push_back("--help");
    auto help = Run(command);
    EXPECT_EQ(help.exitCode, 0);
    // Drops everything up to and including the first newline. An empty command gives the root's
    // help, which is the usage expected after an unknown top-level word.
    return help.out.substr(help.out.find('\n') + 1);
  }

  TempDir home_;
  // Tests that run several cases look at the end of the request list, or compare its size before
  // and after, because nothing here clears it between runs.
  FakeAgent agent_;
};

TEST_F(CLIProcessTest, ListsTwoFolderBackupsOneWithARun) {
  // The age in the output is counted from the CLI's own clock, so the time has to be relative to
  // now. "2 hours and 0 minutes ago" holds as long as the list is printed before another minute
  // has passed.
  const int64_t now = std::time(nullptr);
  const int64_t twoHoursAgo = now - 2 * 3600;
  // The numbers sit on unit boundaries: 1023 is still printed in bytes, 1073741824 is 1024 * 1024
  // * 1024 and so 1 GB, and a speed of 1536 is 1536 / 1024 = 1.50 KB/s.
  nlohmann::json running = {
      {"client_folder_path", "/home/ulno/Documents"}, {"client_folder_size", 1023}, {"client_folder_count", 3},
      {"backup_folder_path", "DATA/Backup/ulno/Documents"}, {"backup_folder_size", 1073741824},
      {"backup_folder_count", 12}, {"paused", false}, {"in_progress", true}, {"keep_history_copy", true},
      {"last_backup_succeeded", true}, {"last_backup_time", twoHoursAgo}, {"last_created_time", 1700000000},
      {"session", {{"stage", "transfer"}, {"remaining_count", 5}, {"speed", 1536}}}};
  // The other side of the boundaries: 1024 is the first value in KB, and 1048575 is one byte short
  // of 1 MB. 1048575 / 1024 is 1023.999, printed as 1023 KB, so sizes are cut and not rounded. A
  // count of -1 is shown as it comes, and a record without a session gets no Stage, Remaining
  // Count or Speed line.
  nlohmann::json idle = {
      {"client_folder_path", "/home/ulno/Pictures"}, {"client_folder_size", 1024}, {"client_folder_count", 0},
      {"backup_folder_path", "DATA/Backup/ulno/Pictures"}, {"backup_folder_size", 1048575},
      {"backup_folder_count", -1}, {"paused", true}, {"in_progress", false}, {"keep_history_copy", false},
      {"last_backup_succeeded", false}, {"last_backup_time", 1700000000}, {"last_created_time", 1600000000}};
  // The inner braces become a JSON array because their elements are objects, while the outer pair
  // starts with a string and becomes the member "data".
  agent_.Answer("GET", "/backup", 200, nlohmann::json{{"data", {running, idle}}}.dump());

  auto result = RunAgainstAgent({"backups", "list"});

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // Each record has an empty line before and after it, which makes two between neighbours. The
  // first Last Backup shows an age, while the older times show the date again in the brackets.
  const std::string want =
      "\n"
      "       Original Folder: /home/ulno/Documents (1023 Bytes - 3 items)\n"
      "         Backup Folder: DATA/Backup/ulno/Documents (1 GB - 12 items)\n"
      "                Paused: false\n"
      "           In Progress: true\n"
      "   Keep History Copies: true\n"
      "           Last Backup: Succeeded - " + UTCText(twoHoursAgo) + " (2 hours and 0 minutes ago)\n"
      "          Last Created: 2023-11-14T22:13:20Z (2023-11-14T22:13:20Z)\n"
      "                 Stage: transfer\n"
      "       Remaining Count: 5\n"
      "                 Speed: 1.50 KB/s\n"
      "\n"
      "\n"
      "       Original Folder: /home/ulno/Pictures (1 KB - 0 items)\n"
      "         Backup Folder: DATA/Backup/ulno/Pictures (1023 KB - -1 items)\n"
      "                Paused: true\n"
      "           In Progress: false\n"
      "   Keep History Copies: false\n"
      "           Last Backup: Failed - 2023-11-14T22:13:20Z (2023-11-14T22:13:20Z)\n"
      "          Last Created: 2020-09-13T12:26:40Z (2020-09-13T12:26:40Z)\n"
      "\n";
  EXPECT_EQ(result.out, want);

  // Every label ends at column 24, where its value starts.
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    std::string line = result.out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    // This has to stop the test, since substr(22, 2) throws on a line shorter than 22 characters.
    ASSERT_GE(line.size(), 24u);
    // Labels are right-aligned: "Original Folder" has 15 letters after 7 spaces, so it ends at
    // index 21 and ": " fills 22 and 23. The next check looks at index 24 - 1 - 2 = 21, which must
    // hold the label's last letter and no padding.
    EXPECT_EQ(line.substr(22, 2), ": ");
    EXPECT_NE(line[24 - 1 - 2], ' ');
  }

  // Then the device's state, for the warning when it does not answer.
  auto requests = agent_.Requests();
  // The indexing below needs both entries, so a wrong count ends the test here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/backup?full=true");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /device");
}

TEST_F(CLIProcessTest, ListSendsTheFullFlag) {
  struct Case {
    Args flags;
    const char* target;
  };
  // The flag is on by default, so only --full=false changes the request. Both -f alone and
  // --full=true give the same target as no flag.
  const Case cases[] = {
      {{}, "/backup?full=true"},
      {{"-f"}, "/backup?full=true"},
      {{"--full=false"}, "/backup?full=false"},
      {{"--full=true"}, "/backup?full=true"},
  };
  agent_.Answer("GET", "/backup", 200, R"({"data":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Args args = {"backups", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = RunAgainstAgent(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The list holds the requests of the earlier cases too, so this case's pair is found by
    // counting back from the end.
    auto requests = agent_.Requests();
    ASSERT_GE(requests.size(), 2u);
    // The listing's request, then the device's state.
    EXPECT_EQ(requests[requests.size() - 2].target, c.target);
    EXPECT_EQ(requests.back().target, "/device");
  }
}

TEST_F(CLIProcessTest, ListWithoutFolderBackupsPrintsNothing) {
  agent_.Answer("GET", "/backup", 200, R"({"data":[]})");
  auto result = RunAgainstAgent({"backups", "list"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(CLIProcessTest, AnswerWithoutAListIsAnInvalidResponse) {
  struct Case {
    const char* name;
    Args command;
    const char* contentType;
    const char* body;
  };
  // Covers a body that is not JSON, an object without "data" and a "data" that is null. An empty
  // array is not among them: that is a valid answer and prints nothing.
  const Case cases[] = {
      {"list, not JSON", {"backups", "list"}, "text/plain", "hello"},
      {"list, no data", {"backups", "list"}, "application/json", R"({"message":"ok"})"},
      {"list, null data", {"backups", "list"}, "application/json", R"({"data":null})"},
      {"pause, not JSON", {"backups", "pause", "-d", "/a"}, "text/html", "<p>hi</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pause case gets its bad body on GET as well, because pause first lists the folders to
    // find the one it was given.
    agent_.Answer("GET", "/backup", 200, c.body, c.contentType);
    auto result = RunAgainstAgent(c.command);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // The first two words name the command, without flags and their values. UsageOf adds --help to
    // them and so gets the text that must follow the error line.
    Args command(c.command.begin(), c.command.begin() + 2);
    EXPECT_EQ(result.err, "Error: invalid response when getting backups\n" + UsageOf(command));
  }
  // A pause that went on after the bad listing would show up here as a POST.
  for (const auto& r : agent_.Requests()) EXPECT_EQ(r.method, "GET") << "pause must not send after a bad listing";
}

TEST_F(CLIProcessTest, FailedAnswersShowStatusAndMessageOrBody) {
  struct Case {
    const char* name;
    Args command;
    const char* method;
    const char* path;
    int status;
    const char* contentType;
    const char* body;
    const char* error;
  };
  // The text after the status is the "message" member if the body has one, and otherwise the body
  // as it came. The last case shows that this goes for JSON too: an object without "message" is
  // printed whole.
  const Case cases[] = {
      {"start with message", {"backups", "start", "-d", "/a", "-b", "x"}, "POST", "/backup", 400, "application/json",
       R"({"message":"backupFolderPath is required"})", "Error: 400 Bad Request - backupFolderPath is required"},
      {"list with message", {"backups", "list"}, "GET", "/backup", 500, "application/json",
       R"({"message":"disk on fire"})", "Error: 500 Internal Server Error - disk on fire"},
      {"stop with a text body", {"backups", "stop", "-d", "/a"}, "DELETE", "/backup", 404, "text/plain", "gone",
       "Error: 404 Not Found - gone"},
      {"auth with an object without message", {"device", "auth", "-a", "t"}, "PUT", "/device/auth", 403,
       "application/json", R"({"reason":"key"})", R"(Error: 403 Forbidden - {"reason":"key"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.Answer(c.method, c.path, c.status, c.body, c.contentType);
    auto result = RunAgainstAgent(c.command);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    Args command(c.command.begin(), c.command.begin() + 2);
    EXPECT_EQ(result.err, std::string(c.error) + "\n" + UsageOf(command));
  }
}

TEST_F(CLIProcessTest, StartSendsTheFolderBackup) {
  struct Case {
    const char* name;
    Args flags;
    const char* body;
  };
  // The prefix "files:/" goes together with its slash, so "files:/DATA/Backup" is sent as
  // "DATA/Backup". It is removed once only: "files:/files:/z" leaves "files:/z". With the = form
  // the first = ends the flag's name, so "-d=/home/u/a=b" keeps "/home/u/a=b" as its value.
  const Case cases[] = {
      {"device prefix removed, defaults", {"-d", "/home/u/Docs", "-b", "files:/DATA/Backup"},
       R"({"backup_folder_path":"DATA/Backup","client_folder_path":"/home/u/Docs","keep_history_copy":true,"paused":false})"},
      {"paused without history", {"-d", "/home/u/Docs", "-b", "DATA/B", "-p", "--keep-history-copy=false"},
       R"({"backup_folder_path":"DATA/B","client_folder_path":"/home/u/Docs","keep_history_copy":false,"paused":true})"},
      {"short names with =", {"-d=/home/u/a=b", "-b=files:/DATA/B", "-k=false", "-p=true"},
       R"({"backup_folder_path":"DATA/B","client_folder_path":"/home/u/a=b","keep_history_copy":false,"paused":true})"},
      {"long names", {"--client-folder-path=/x y", "--backup-folder-path", "files:/files:/z", "--paused=false"},
       R"({"backup_folder_path":"files:/z","client_folder_path":"/x y","keep_history_copy":true,"paused":false})"},
  };
  agent_.Answer("POST", "/backup", 200, R"({"message":"backup has been added and started in the background."})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"backups", "start"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = RunAgainstAgent(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The agent's success message is not passed on: a start that worked is silent on both streams.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The listing it looks for nested folders in, then the start.
    auto requests = agent_.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, "/backup?full=false");
    RecordedRequest sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/backup");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    // Both sides are parsed, so the order of members and the spacing do not matter, but an extra
    // or missing member does.
    EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json::parse(c.body));
  }
}

// Folders inside or around configured ones are added with a warning each;
// a folder beside them (a longer name) is no such folder, and a start that
// is refused warns about nothing.
TEST_F(CLIProcessTest, StartWarnsAboutFoldersInsideOrAroundOnlyOnceTheStartIsTaken) {
  // Seen from /home/u/Docs, the first entry lies around it and the second inside it, which gives
  // the two warnings. /home/u/Docsx only shares the beginning of the name, and the last entry is
  // the folder itself; neither may add a warning.
  agent_.Answer("GET", "/backup", 200, R"({"data":[{"client_folder_path":"/home/u","backup_folder_path":"b"},
      {"client_folder_path":"/home/u/Docs/sub","backup_folder_path":"b"},
      {"client_folder_path":"/home/u/Docsx","backup_folder_path":"b"},
      {"client_folder_path":"/home/u/Docs","backup_folder_path":"b"}]})");
  agent_.Answer("POST", "/backup", 200, "{}");
  // The trailing slash is there on purpose: the warnings and the body sent must both show the
  // clean /home/u/Docs.
  auto result = RunAgainstAgent({"backups", "start", "-d", "/home/u/Docs/", "-b", "b"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err,
            "warning: /home/u/Docs is inside /home/u, which is backed up too: its files will be sent twice\n"
            "warning: /home/u/Docs/sub is inside /home/u/Docs, which is backed up too: its files will be sent twice\n");
  EXPECT_EQ(nlohmann::json::parse(agent_.Requests().back().body)["client_folder_path"], "/home/u/Docs");

  // Only the POST answer changes. The listing still holds the nested folders, so warnings printed
  // before the agent's refusal would come first in stderr and push the error off the first line.
  agent_.Answer("POST", "/backup", 400, R"({"message":"/home/u/Docs is not a directory"})");
  auto refused = RunAgainstAgent({"backups", "start", "-d", "/home/u/Docs", "-b", "b"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(FirstLine(refused.err), "Error: 400 Bad Request - /home/u/Docs is not a directory");
}

TEST_F(CLIProcessTest, StartWithoutBackupFolderPathFailsInTheParser) {
  auto result = RunAgainstAgent({"backups", "start", "-d", "/home/u/Docs"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  // The help shows the config folder's default with the real path filled in, which here comes from
  // XDG_CONFIG_HOME.
  const std::string configFolder = ConfigHome() + "/halvo-client-backup";
  // The usage is written out in full here. Tests that use UsageOf compare the CLI with its own
  // help and would not notice a changed wording, so a change to a flag or its description has to
  // be made here too.
  EXPECT_EQ(result.err,
            "Error: --backup-folder-path is required\n"
            "Usage: halvo-client-backup-cli backups start [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                     Print this help message and exit\n"
            "  -d,--client-folder-path TEXT REQUIRED\n"
            "                                folder path at the client side to be backed up\n"
            "  -b,--backup-folder-path TEXT REQUIRED\n"
            "                                folder path at the device side to store the backup\n"
            "  -p,--paused                   start the backup in a paused state\n"
            "  -k,--keep-history-copy        keep a copy of the backup history\n"
            "\n"
            "Global Options:\n"
            "  -s,--service-url TEXT=http://localhost:3721\n"
            "                                url of Halvo Client Backup API\n"
            "  --api-key TEXT                api key of Halvo Client Backup API (default: "
            "$HALVO_CLIENT_BACKUP_API_KEY, else the file api-key in the config folder)\n"
            "  --config-folder TEXT=" + configFolder + "\n"
            "                                config folder of Halvo Client Backup\n"
            "  --timeout FLOAT:NONNEGATIVE=30\n"
            "                                seconds to wait for each answer of the agent, 0 for no limit\n");
  // The parser refuses the command before the listing that a complete start would ask for.
  EXPECT_TRUE(agent_.Requests().empty());
}

// Any spelling of the folder finds it, even one that an older agent lists
// unclean; a folder with a longer name is another folder.
TEST_F(CLIProcessTest, PauseFindsTheFolderByItsCleanForm) {
  agent_.Answer("GET", "/backup", 200,
                R"({"data":[{"client_folder_path":"/home/u/Docs/","backup_folder_path":"DATA/Docs"}]})");
  agent_.Answer("POST", "/backup", 200, "{}");
  // The doubled slash, "x/.." and the final "/." all drop out, which leaves /home/u/Docs. The
  // listed "/home/u/Docs/" has to be cleaned the same way for the two to match.
  auto found = RunAgainstAgent({"backups", "pause", "-d", "/home//u/x/../Docs/."});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  auto requests = agent_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");

  auto other = RunAgainstAgent({"backups", "pause", "-d", "/home/u/Doc"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(FirstLine(other.err), "Error: no backup found for client folder path /home/u/Doc");
  // Two requests from the first pause and one listing from the second. A fourth would mean that a
  // pause was sent for a folder that was not found.
  EXPECT_EQ(agent_.Requests().size(), 3u);
}

TEST_F(CLIProcessTest, PauseSendsThePathsAndHistorySettingOfTheLastMatch) {
  // The same folder is listed twice with different settings, so the body shows which entry was
  // taken. The second also carries members that must not be sent back.
  agent_.Answer("GET", "/backup", 200, R"({"data":[
      {"client_folder_path":"/a","backup_folder_path":"DATA/first","keep_history_copy":true},
      {"client_folder_path":"/a","backup_folder_path":"DATA/second","keep_history_copy":false,
       "client_folder_size":7,"in_progress":true,"paused":false,"session":{"stage":"scan"}}]})");
  agent_.Answer("POST", "/backup", 200, R"({"message":"backup has been added, but paused."})");
  // "hold" is another name for pause, so this run checks that alias as well.
  auto result = RunAgainstAgent({"backups", "hold", "-d", "/a"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  auto requests = agent_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  // The backup folder and the history setting come from the second entry, and "paused" turns from
  // false to true. Size, progress and session are left out, since the comparison allows no further
  // members.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            nlohmann::json::parse(
                R"({"backup_folder_path":"DATA/second","client_folder_path":"/a","keep_history_copy":false,"paused":true})"));
}

TEST_F(CLIProcessTest, StopSendsThePathInTheQuery) {
  agent_.Answer("DELETE", "/backup", 200, R"({"message":"Removed backup"})");
  // Each odd character would do harm unencoded: & would start a new parameter, and % would start
  // an escape. The check is on the decoded parameter, so it does not matter how the space was
  // written.
  const std::string path = "/home/u/My Docs/a&b=c%d";
  auto result = RunAgainstAgent({"backups", "stop", "-d", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  RecordedRequest sent = agent_.Requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.path, "/backup");
  // Must stop the test on failure, because the next line dereferences what find returns.
  ASSERT_EQ(sent.params.count("client_folder_path"), 1u);
  EXPECT_EQ(sent.params.find("client_folder_path")->second, path);
}

TEST_F(CLIProcessTest, DeviceAuthSendsTheToken) {
  agent_.Answer("PUT", "/device/auth", 200, "{}");
  auto result = RunAgainstAgent({"device", "auth", "-a", "new-token"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  RecordedRequest sent = agent_.Requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/device/auth");
  EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json::parse(R"({"token":"new-token"})"));
}

TEST_F(CLIProcessTest, LimitSetAndOffSendTheValueAndPrintTheAnswer) {
  // The answer is the same for all cases, so the printed text can only come from the agent and not
  // from the arguments. 2097152 is 2 * 1024 * 1024, shown as 2.00 MB/s, and 1536 is 1.50 KB/s.
  agent_.Answer("PUT", "/upload/limit", 200,
                R"({"limit":"08:00,2M 18:00,off","in_force":"2M","in_force_rate":2097152,"current_rate":1536})");
  struct Case {
    Args command;
    const char* sent;
  };
  // Words after "set" are joined with one space, so a timetable gives the same value with or
  // without quotes. "limit off" sends the same body as setting the value "off" would.
  const Case kCases[] = {
      {{"limit", "set", "2M"}, "2M"},
      {{"limit", "set", "08:00,2M 18:00,off"}, "08:00,2M 18:00,off"},
      {{"limit", "set", "08:00,2M", "18:00,off"}, "08:00,2M 18:00,off"},  // unquoted
      {{"limit", "set", "Mon-08:00,2M Sat-00:00,off"}, "Mon-08:00,2M Sat-00:00,off"},
      {{"limit", "off"}, "off"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent);
    auto result = RunAgainstAgent(c.command);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "Upload limit: 08:00,2M 18:00,off\n"
              "In force:     2M (2.00 MB/s)\n"
              "Current rate: 1.50 KB/s\n");
    RecordedRequest sent = agent_.Requests().back();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/upload/limit");
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ(nlohmann::json::parse(sent.body), (nlohmann::json{{"limit", c.sent}}));
  }
}

TEST_F(CLIProcessTest, LimitShowReadsTheLimitAsTextOrJSON) {
  // Without "in_force_rate" the In force line has no bracket. 10485760.5 is half a byte above 10 *
  // 1024 * 1024 and prints as 10.00 MB/s, while the JSON output has to keep the fraction.
  const std::string answer = R"({"limit":"off","in_force":"off","current_rate":10485760.5})";
  agent_.Answer("GET", "/upload/limit", 200, answer);
  auto text = RunAgainstAgent({"limit", "show"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Upload limit: off\nIn force:     off\nCurrent rate: 10.00 MB/s\n");
  auto asJSON = RunAgainstAgent({"limit", "show", "-o", "json"});
  EXPECT_EQ(asJSON.exitCode, 0) << asJSON.err;
  EXPECT_EQ(nlohmann::json::parse(asJSON.out), nlohmann::json::parse(answer));
  for (const auto& r : agent_.Requests()) EXPECT_EQ(r.method + " " + r.target, "GET /upload/limit");
}

TEST_F(CLIProcessTest, LimitSetReportsARefusedValueAndNeedsOne) {
  agent_.Answer("PUT", "/upload/limit", 400,
                R"({"message":"invalid upload limit \"2X\": \"2X\" is not a rate: write bytes per second as a number with k, M or G (512k, 5M), or off"})");
  // The CLI does not judge the value itself: "2X" goes to the agent, and the agent's message is
  // what the user reads.
  auto refused = RunAgainstAgent({"limit", "set", "2X"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(FirstLine(refused.err),
            "Error: 400 Bad Request - invalid upload limit \"2X\": \"2X\" is not a rate: write bytes per second as a "
            "number with k, M or G (512k, 5M), or off");
  // The refused value did reach the agent, so the second part compares with this count rather than
  // with zero. A missing value has to be caught before anything is sent.
  const size_t sentBefore = agent_.Requests().size();
  auto missing = RunAgainstAgent({"limit", "set"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(FirstLine(missing.err),
            "Error: give the limit: a rate such as 2M, off, or a timetable such as \"08:00,2M 18:00,off\"");
  EXPECT_EQ(agent_.Requests().size(), sentBefore);
}

TEST_F(CLIProcessTest, APIKeyFromFlagEnvironmentOrFile) {
  TempDir other;
  // The spaces and the newline around the key are not part of it: "k-folder" is what must arrive.
  other.WriteFile("api-key", "  k-folder\n");
  struct Case {
    const char* name;
    Args flags;
    std::vector<std::string> env;
    const char* defaultFile;  // content of api-key in the default config folder, or nullptr
    const char* want;         // nullptr: no Authorization header
  };
  // The cases leave the lower-ranked sources in place, so the order itself is tested: the first
  // has a flag, a variable and a file, and the flag wins. The third has two files, and the one in
  // the folder named by --config-folder is read instead of the default one.
  const Case cases[] = {
      {"flag first", {"--api-key", "k-flag"}, {"HALVO_CLIENT_BACKUP_API_KEY=k-env"}, "k-default", "k-flag"},
      {"environment next", {}, {"HALVO_CLIENT_BACKUP_API_KEY=k-env"}, "k-default", "k-env"},
      {"file in --config-folder", {"--config-folder", other.path()}, {}, "k-default", "k-folder"},
      {"file in the default config folder", {}, {}, "k-default\n", "k-default"},
      {"no key anywhere", {}, {}, nullptr, nullptr},
  };
  agent_.Answer("GET", "/backup", 200, R"({"data":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the key file of an earlier case would still be there, and the case without any
    // key would find one.
    std::filesystem::remove_all(ConfigHome());
    if (c.defaultFile) home_.WriteFile("config/halvo-client-backup/api-key", c.defaultFile);
    Args args = {"backups", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = RunAgainstAgent(args, c.env);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    RecordedRequest sent = agent_.Requests().back();
    if (c.want) {
      // The key is the whole header value, with no scheme name in front of it.
      EXPECT_EQ(sent.Header("Authorization"), c.want);
    } else {
      EXPECT_FALSE(sent.HasHeader("Authorization"));
    }
  }
}

TEST_F(CLIProcessTest, APIKeyGoesWithEveryCall) {
  agent_.Answer("GET", "/backup", 200, R"({"data":[{"client_folder_path":"/a","backup_folder_path":"b"}]})");
  agent_.Answer("POST", "/backup", 200, "{}");
  agent_.Answer("DELETE", "/backup", 200, "{}");
  agent_.Answer("PUT", "/device/auth", 200, "{}");
  const std::vector<std::string> env = {"HALVO_CLIENT_BACKUP_API_KEY=secret"};
  // The listing set above contains /a because pause would otherwise end with "no backup found" and
  // send no POST.
  for (const Args& command : {Args{"backups", "pause", "-d", "/a"}, Args{"backups", "start", "-d", "/a", "-b", "b"},
                              Args{"backups", "stop", "-d", "/a"}, Args{"device", "auth", "-a", "t"}}) {
    EXPECT_EQ(RunAgainstAgent(command, env).exitCode, 0);
  }
  auto requests = agent_.Requests();
  // Pause and start make two requests each, stop and auth one each: 2 + 2 + 1 + 1 = 6.
  ASSERT_EQ(requests.size(), 6u);  // pause and start list the folders too
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "secret") << r.method << " " << r.target;
}

TEST_F(CLIProcessTest, UnreadableKeyFileStopsTheCommand) {
  // A folder in the file's place makes the read fail for any user, whereas a file without read
  // permission could still be read by root. A key file that does not exist is no error: the
  // command then runs without a key.
  std::filesystem::create_directories(ConfigHome() + "/halvo-client-backup/api-key");
  auto result = RunAgainstAgent({"backups", "list"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(FirstLine(result.err),
            "Error: read api key: read " + ConfigHome() + "/halvo-client-backup/api-key: Is a directory");
  EXPECT_TRUE(agent_.Requests().empty());
}

// A bound socket that does not listen: connections to it are refused.
class RefusingPort {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname tells which. Since
  // the socket stays bound, no other process can take the port and start answering on it.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the bind fails, port_ stays 0; a test that needs a real port should check for that before
    // it builds a URL.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  // Closing gives the port back, so the object has to live until the last run that uses its port
  // has ended.
  ~RefusingPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CLIProcessTest, AgentNotRunningIsATransportError) {
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port());
  for (const Args& command : {Args{"backups", "list"}, Args{"backups", "stop", "-d", "/a"}}) {
    SCOPED_TRACE(command[1]);
    Args args = command;
    args.insert(args.end(), {"-s", url});
    auto result = Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    std::string first = FirstLine(result.err);
    EXPECT_TRUE(first.starts_with("Error: ")) << first;
    // The library's wording for a refused connection is left open; the message only has to name
    // the address that was tried.
    EXPECT_NE(first.find("127.0.0.1:" + std::to_string(refusing.Port())), std::string::npos) << first;
    // Skips the first line and its newline, and the rest must be exactly the usage of the two-word
    // command.
    EXPECT_EQ(result.err.substr(first.size() + 1), UsageOf({command[0], command[1]}));
  }
}

TEST_F(CLIProcessTest, CheckReadsTheFolderItselfWithoutTheAgent) {
  // The CLI is pointed at a port that refuses connections, so a check that needed the agent would
  // fail instead of getting an answer by chance.
  RefusingPort refusing;
  const std::string folder = home_.Join("proj");
  home_.WriteFile("proj/.halvoignore", "*.tmp\n");
  home_.WriteFile("proj/a.tmp", "12");
  home_.WriteFile("proj/b.txt", "3");
  for (const char* name : {"check", "check-ignore"}) {
    SCOPED_TRACE(name);
    auto result = Run({"backups", name, "-d", folder, "-s", "http://127.0.0.1:" + std::to_string(refusing.Port())});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The ignore file counts as a kept file: 6 bytes of "*.tmp" with its newline plus 1 byte in
    // b.txt make 7. The file left out is listed with the file, line number and pattern that
    // matched it.
    EXPECT_EQ(result.out, "a.tmp   .halvoignore:1: *.tmp\nkept 2 files (7 Bytes), left out 1 files (2 Bytes)\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(agent_.Requests().empty());
}

TEST_F(CLIProcessTest, UnparseableServiceURLFails) {
  // The bracket of the IPv6 address is never closed, so no host can be read from this URL.
  auto result = Run({"backups", "list", "-s", "http://[::1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
  // "Error: " alone would pass the check above, so some text has to follow it.
  EXPECT_GT(FirstLine(result.err).size(), std::string("Error: ").size());
}

TEST_F(CLIProcessTest, AliasesRunTheirCommands) {
  agent_.Answer("GET", "/backup", 200, R"({"data":[{"client_folder_path":"/a","backup_folder_path":"b"}]})");
  agent_.Answer("POST", "/backup", 200, "{}");
  agent_.Answer("DELETE", "/backup", 200, "{}");
  struct Case {
    Args args;
    const char* method;  // of the command's own request
  };
  // "backup" and "backups" are both used as the group's name. The methods show which command an
  // alias stands for, but only together with the path: listing, starting and stopping all use
  // /backup.
  const std::vector<Case> cases = {
      {{"backup", "ls"}, "GET"},
      {{"backups", "get"}, "GET"},
      {{"backups", "show"}, "GET"},
      {{"backup", "suspend", "-d", "/a"}, "POST"},
      {{"backups", "add", "-d", "/a", "-b", "b"}, "POST"},
      {{"backups", "create", "-d", "/a", "-b", "b"}, "POST"},
      {{"backups", "begin", "-d", "/a", "-b", "b"}, "POST"},
      {{"backups", "resume", "-d", "/a", "-b", "b"}, "POST"},
      {{"backups", "remove", "-d", "/a"}, "DELETE"},
      {{"backups", "delete", "-d", "/a"}, "DELETE"},
      {{"backups", "end", "-d", "/a"}, "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The count before the run marks where this case's requests begin, so a POST from an earlier
    // alias cannot pass for this one.
    size_t before = agent_.Requests().size();
    auto result = RunAgainstAgent(c.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto requests = agent_.Requests();
    // A listing asks for the device's state after it.
    if (!requests.empty() && requests.back().path == "/device") requests.pop_back();
    ASSERT_GT(requests.size(), before);
    // Searches all new requests and not just the first, because pause and start send their own GET
    // /backup before the POST.
    EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                            [&](const RecordedRequest& r) { return r.method == c.method && r.path == "/backup"; }));
  }
}

TEST_F(CLIProcessTest, ParseErrorsSendNothing) {
  struct Case {
    Args args;
    Args command;  // whose usage follows the error
    const char* error;
  };
  // An unknown word gets the usage of the command it stood under: "bogus" alone that of the root,
  // whose word list is empty, and "backups bogus" that of backups.
  const std::vector<Case> cases = {
      {{"backups", "list", "--bogus"}, {"backups", "list"}, "Error: The following argument was not expected: --bogus"},
      {{"bogus"}, {}, "Error: unknown command \"bogus\" for \"halvo-client-backup-cli\""},
      {{"backups", "bogus"}, {"backups"}, "Error: unknown command \"bogus\" for \"halvo-client-backup-cli backups\""},
      {{"device", "auth"}, {"device", "auth"}, "Error: --access-token is required"},
      {{"backups", "stop"}, {"backups", "stop"}, "Error: --client-folder-path is required"},
      {{"backups", "list", "--full=maybe"}, {"backups", "list"}, "Error: Could not convert: --full = maybe"},
      {{"backups", "pause", "-d"}, {"backups", "pause"}, "Error: --client-folder-path: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The agent's address first: a value-taking flag at the end takes nothing.
    Args args = {"-s", agent_.URL()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // UsageOf runs the CLI again, but with --help, so these extra runs do not disturb the check
    // for an empty request list below.
    EXPECT_EQ(result.err, std::string(c.error) + "\n" + UsageOf(c.command));
  }
  EXPECT_TRUE(agent_.Requests().empty());
}

TEST_F(CLIProcessTest, CommandGroupsAloneShowTheirHelp) {
  // The empty list stands for the bare program. A group without a command counts as a request for
  // help, so it exits with 0 and writes to stdout, unlike an unknown command.
  for (const Args& args : {Args{}, Args{"backups"}, Args{"device"}, Args{"completion"}}) {
    auto result = RunAgainstAgent(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    Args help = args;
    help.push_back("--help");
    // The whole text is compared, description line included. The third way to ask, "help" in front
    // of the words, has to give the same output.
    EXPECT_EQ(result.out, Run(help).out);
    Args helpCommand = {"help"};
    helpCommand.insert(helpCommand.end(), args.begin(), args.end());
    EXPECT_EQ(Run(helpCommand).out, result.out);
  }
  EXPECT_TRUE(agent_.Requests().empty());
}

TEST_F(CLIProcessTest, RootHelpListsTheCommandsGroup) {
  auto result = Run({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  // Only this part and the opening lines are pinned, so new commands can be added further down
  // without a change here.
  EXPECT_NE(result.out.find("Commands:\n"
                            "  backups, backup               all commands related to backups\n"
                            "  device                        all commands related to device\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.starts_with("A command line interface for the Halvo Client Backup API\n"
                                     "Usage: halvo-client-backup-cli [OPTIONS] [SUBCOMMAND]\n"));
}

TEST_F(CLIProcessTest, PositionalWordsAreIgnoredAndRootFlagsGoAnywhere) {
  agent_.Answer("GET", "/backup", 200, R"({"data":[]})");
  // "device" is also the name of a command group, but after "list" it is just one more word to
  // ignore. This run has -s in front of the command, where RunAgainstAgent puts it at the end.
  auto result = Run({"-s", agent_.URL(), "backups", "list", "extra", "device", "words"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(agent_.Requests().size(), 2u);  // the listing and the device's state
}


// An agent that takes connections and never answers (the listener's
// backlog accepts them): each call ends at --timeout with a message that
// names the limit.
TEST_F(CLIProcessTest, CallsEndAtTheTimeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is chosen by the kernel, and the same URL text is expected again in the error
  // message.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const Args& command : {Args{"backups", "list"}, Args{"device", "auth", "-a", "t"}}) {
    SCOPED_TRACE(command[0]);
    Args args = command;
    args.insert(args.end(), {"--api-key", "k", "-s", url, "--timeout", "0.5"});
    auto started = std::chrono::steady_clock::now();
    auto result = Run(args);
    // The bound is far above the 0.5 s limit so that a slow machine passes, yet below the default
    // of 30 s, so a CLI that ignored --timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(FirstLine(result.err), "Error: no answer from the agent at " + url + " within 0.5 s (see --timeout)");
  }
  ::close(fd);
}

TEST_F(CLIProcessTest, ErrorsPrintsATableAndTheCount) {
  agent_.Answer("GET", "/backup/errors", 200,
                R"({"client_folder_path":"/home/u/docs","cid":"a1B2","finished_at":1766300000,"count":3,)"
                R"("errors":[{"path":"a.txt","message":"403 Forbidden"},)"
                R"({"path":"deep/dir/b.txt","message":"line one\nline\ttwo"}]})");
  for (const char* name : {"errors", "failures"}) {
    SCOPED_TRACE(name);
    auto result = RunAgainstAgent({"backups", name, "-d", "/home/u/docs"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The first column is as wide as the longest path plus three spaces: "deep/dir/b.txt" has 14
    // characters, so messages start at column 17. A newline or tab in a message is printed as a
    // backslash and a letter, which keeps one failure on one line. "count" is 3 but two errors
    // came, hence "the first 2 shown".
    EXPECT_EQ(result.out,
              "PATH             MESSAGE\n"
              "a.txt            403 Forbidden\n"
              "deep/dir/b.txt   line one\\nline\\ttwo\n"
              "3 failed files in the last backup run, the first 2 shown.\n");
    // The folder goes into the query with its slashes encoded as %2F.
    EXPECT_EQ(agent_.Requests().back().target, "/backup/errors?client_folder_path=%2Fhome%2Fu%2Fdocs");
  }
}

TEST_F(CLIProcessTest, ErrorsWithoutFailuresAndForUnknownFolders) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int wantExit;
    std::string wantOut;
    std::string wantErrorLine;
  };
  // The first two answers both have a count of 0 and no errors. Only "cid" and "finished_at" tell
  // a run without failures from no finished run at all.
  const Case cases[] = {
      {"no run finished", 200, R"({"client_folder_path":"/d","count":0,"errors":[]})", 0,
       "No backup run of this folder has finished since the agent started.\n", ""},
      {"clean run", 200, R"({"client_folder_path":"/d","cid":"x","finished_at":1,"count":0,"errors":[]})", 0,
       "The last backup run had no failed files.\n", ""},
      {"unknown folder", 404, R"({"message":"no backup found for client folder path /d"})", 1, "",
       "Error: 404 Not Found - no backup found for client folder path /d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.Answer("GET", "/backup/errors", c.status, c.body);
    auto result = RunAgainstAgent({"backups", "errors", "-d", "/d"});
    EXPECT_EQ(result.exitCode, c.wantExit);
    EXPECT_EQ(result.out, c.wantOut);
    // After a failure the usage follows, so only the first line is compared. On success stderr is
    // empty and FirstLine gives an empty string, which matches the cases with "".
    EXPECT_EQ(FirstLine(result.err), c.wantErrorLine);
  }
}

// Scripts get the agent's records as it sent them, members it may add later
// included.
TEST_F(CLIProcessTest, JSONOutputIsTheAgentsAnswer) {
  // "future_member" is a name the CLI has no use for, so it only gets through if the records are
  // passed on whole and not rebuilt from known fields.
  const std::string list =
      R"([{"backup_folder_path":"/b","client_folder_path":"/d","client_folder_count":2,"paused":false,)"
      R"("session":{"stage":"transfer","remaining_count":1,"remaining_size":5,"speed":1.5},"future_member":[1]}])";
  agent_.Answer("GET", "/backup", 200, R"({"data":)" + list + "}");
  const std::string errors = R"({"client_folder_path":"/d","cid":"c","finished_at":7,"count":1,)"
                             R"("errors":[{"path":"a","message":"m"}]})";
  agent_.Answer("GET", "/backup/errors", 200, errors);
  struct Case {
    Args args;
    std::string want;
  };
  // For the list, the array comes out without the "data" object around it; the errors answer has
  // no such wrapper and is printed as a whole object.
  const Case cases[] = {
      {{"backups", "list", "-o", "json"}, list},
      {{"backups", "ls", "--output=json"}, list},
      {{"backups", "errors", "-d", "/d", "-o", "json"}, errors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto result = RunAgainstAgent(c.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(c.want)) << result.out;
  }
  agent_.Answer("GET", "/backup", 200, R"({"data":[]})");
  // An empty list still prints "[]" as JSON, so a script can parse the output, while the text form
  // prints nothing.
  EXPECT_EQ(RunAgainstAgent({"backups", "list", "-o", "json"}).out, "[]\n");
  EXPECT_EQ(RunAgainstAgent({"backups", "list", "-o", "text"}).out, "");
  auto bad = RunAgainstAgent({"backups", "list", "-o", "yaml"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(FirstLine(bad.err).find("yaml"), std::string::npos) << bad.err;
}

TEST_F(CLIProcessTest, UIPrintsThePageAddressAndOpensIt) {
  // The characters +, / and = have to be escaped in the address, as %2B, %2F and %3D. The service
  // URL ends in a slash here and has none in the later runs, yet the printed address is the same.
  const std::string key = "k3y+/=";
  auto printed = Run({"ui", "--no-open", "--api-key", key, "-s", "http://127.0.0.1:4321/"});
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_EQ(printed.out, "http://127.0.0.1:4321/ui/#key=k3y%2B%2F%3D\n");

  // An opener on PATH gets a page that forwards to the address, in the
  // runtime folder or else in the config folder; the key is on no command
  // line.
  TempDir bin;
  std::string seen = bin.Join("seen");
  // Stands in for the desktop's opener and writes all its arguments to a file. Anything passed
  // besides the page's path, such as the key, would show up in that file.
  std::string opener = bin.WriteFile("xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > '" + seen + "'\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  TempDir runtime;
  const std::string configFolder = home_.Join("agent-config");
  std::filesystem::create_directories(configFolder);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string page;
  };
  // The runtime folder is used when XDG_RUNTIME_DIR is set. The second case leaves the variable
  // out, and the page goes below the folder given with --config-folder.
  const Case kCases[] = {
      {"runtime folder", {"XDG_RUNTIME_DIR=" + runtime.path()}, runtime.Join("halvo-client-backup/status-page.html")},
      {"config folder", {}, configFolder + "/status-page/status-page.html"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"PATH=" + bin.path() + ":/usr/bin:/bin", "HOME=" + home_.path(),
                                    "XDG_CONFIG_HOME=" + ConfigHome()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto opened = testing::RunProcess(
        testing::built::kCli, {"ui", "--api-key", key, "-s", "http://127.0.0.1:4321", "--config-folder", configFolder},
        env);
    EXPECT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_EQ(opened.out, "http://127.0.0.1:4321/ui/#key=k3y%2B%2F%3D\n");
    EXPECT_EQ(testing::ReadFile(seen), c.page);
    struct stat page {}, folder {};
    // lstat does not follow links, so a symbolic link in the page's place would be judged by its
    // own mode and not by that of its target.
    ASSERT_EQ(::lstat(c.page.c_str(), &page), 0);
    ASSERT_EQ(::lstat(std::filesystem::path(c.page).parent_path().c_str(), &folder), 0);
    // The page contains the key, so only the owner may read it, and only the owner may enter its
    // folder. Masking with 07777 removes the file type bits but keeps setuid, setgid and sticky in
    // the comparison.
    EXPECT_EQ(page.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // The closing quote is part of the search, so the address in the page has to end right after
    // the escaped key.
    EXPECT_NE(testing::ReadFile(c.page).find("url=http://127.0.0.1:4321/ui/#key=k3y%2B%2F%3D\""), std::string::npos)
        << testing::ReadFile(c.page);
  }

  // This run has no flag, no variable and no key file in the default config folder. It has to fail
  // even with --no-open, where the address would only be printed.
  auto noKey = Run({"ui", "--no-open"});
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_TRUE(FirstLine(noKey.err).starts_with("Error: no API key found")) << noKey.err;
}

}  // namespace
}  // namespace halvo
