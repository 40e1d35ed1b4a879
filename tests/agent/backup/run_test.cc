#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"
#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;
using testing::TempDir;

using testing::kBegin;
using testing::kEnd;
using testing::kError;
using testing::kProgress;

// A device whose answers the test sets per call kind. WebDAV uploads go to
// the same server (the transfer port is its own port).
class RunTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    prepare_ = Json(200, R"({"data":{"backup_folder_path":"/dev/backup","client_folder_path":"x"}})");
    device_.SetRoute([this](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      std::unique_lock lock(mu_);
      if (r.method == "POST" && r.path == "/v2/files/backup/client-1") {
        if (r.Query().find("prepare_only=true") != std::string::npos) {
          if (holdPrepare_) {
            prepareArrived_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, 20s, [&] { return !holdPrepare_; });
          }
          return prepare_;
        }
        return check_;
      }
      if (r.method == "PUT" && r.path == "/v2/files/backup/client-1") return Json(200, R"({"data":{}})");
      if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
        if (r.path.find("fail") != std::string::npos) return CannedAnswer{403, "text/plain", "forbidden"};
        return CannedAnswer{201, "text/plain", ""};
      }
      if (r.method == "MKCOL") return CannedAnswer{201, "text/plain", ""};
      return std::nullopt;
    });
  }

  void SetCheck(const std::string& listJSON, bool withPort = true) {
    std::lock_guard lock(mu_);
    std::string port = withPort ? R"(,"transfer_port":")" + std::to_string(device_.Port()) + "\"" : "";
    check_ = Json(200, R"({"data":{"backup_folder_path":"/dev/backup","client_folder_path":"x",)"
                       R"("backup_folder_count":7,"client_folder_file_transfer_list":)" +
                           listJSON + port + "}}");
  }

  // Blocks until the run has ended or was turned away. The triggered_by property put into the
  // context is expected back in the end event.
  Result<void> Run(const std::string& folder, bool needRestart = false) {
    Context ctx = WithProperties(Context::Background(), {{"triggered_by", "test"}});
    return service_->StartBackupAndSync(ctx, folder, "/configured", true, needRestart);
  }

  // Gives copies in the order the device lists them. The prefix separates calls that share a
  // method: "/store/" selects the uploads, "/v2/files/backup/" the run's completion.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : device_.Requests()) {
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Guards the fields below. It must not be held across Run(): the route needs it for each answer,
  // so the run would wait for a device that waits for the test.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool holdPrepare_ = false;
  bool prepareArrived_ = false;
  CannedAnswer prepare_;
  // Has a backup path but neither transfer list nor port, for tests that don't call SetCheck().
  CannedAnswer check_ = Json(200, R"({"data":{"backup_folder_path":"/dev/backup","client_folder_path":"x"}})");
};

// The file names of both inventories of the last server check, when the two
// agree (else a marker that fails the comparison).
std::set<std::string> CheckedFiles(const std::vector<RecordedRequest>& checks) {
  std::set<std::string> sizes, hashes;
  for (const auto& c : checks) {
    if (c.Query().find("prepare_only=true") != std::string::npos) continue;
    auto body = nlohmann::json::parse(c.body);
    sizes.clear();
    hashes.clear();
    for (const auto& item : body["client_folder_file_sizes"].items()) sizes.insert(item.key());
    for (const auto& item : body["client_folder_file_hashes"].items()) hashes.insert(item.key());
  }
  if (sizes != hashes) return {"(the inventories differ)"};
  return sizes;
}

// Pairs of files pin down the pattern rules. "/build" drops build/out.o but not src/build/gen.c,
// as it is tied to the top. "logs/" drops the folder logs but not the plain file src/logs.
// "!keep.tmp" brings back the top keep.tmp, but not node_modules/keep.tmp, whose folder is already
// out.
TEST_F(RunTest, LeftOutEntriesAreInNoInventoryNorInTheFolderFigures) {
  std::string folder = data_.path();
  data_.WriteFile(".halvoignore", "node_modules/\n*.tmp\n!keep.tmp\n/build\nlogs/\n[unclosed\n");
  for (const char* f : {"main.c", "node_modules/lib/index.js", "node_modules/keep.tmp", "x.tmp", "keep.tmp",
                        "sub/y.tmp", "build/out.o", "src/build/gen.c", "logs/today.log", "src/logs",
                        "target/debug/app"}) {
    data_.WriteFile(f, "12345");
  }
  // No pattern names target; this tag file is what takes the folder out, the tag itself included.
  data_.WriteFile("target/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  SetCheck("{}");

  ASSERT_TRUE(Run(folder));
  const std::set<std::string> kept = {".halvoignore", "main.c", "keep.tmp", "src/build/gen.c", "src/logs"};
  EXPECT_EQ(CheckedFiles(Requests("POST", "/v2/files/backup/")), kept);
  EXPECT_EQ(Peer().FolderCount(folder), 5);
  // Four files of 5 bytes plus the ignore file, whose six lines come to 14+6+10+7+6+10 = 53 bytes
  // with their newlines: 73 in all.
  EXPECT_EQ(Peer().FolderSize(folder), 4 * 5 + 53);
  auto end = events_->Named(kEnd).at(0).properties;
  EXPECT_EQ(end["client_folder_count"], "5");

  // The next run reads the edited file; its unusable line was logged once.
  data_.WriteFile(".halvoignore", "node_modules/\n[unclosed\n");
  ASSERT_TRUE(Run(folder));
  // Without the dropped patterns x.tmp, sub/y.tmp, build/out.o and logs/today.log come back.
  // node_modules is still listed and target still tagged, so both stay out.
  std::set<std::string> next = {".halvoignore", "main.c", "keep.tmp", "src/build/gen.c", "src/logs", "x.tmp",
                                "sub/y.tmp", "build/out.o", "logs/today.log"};
  EXPECT_EQ(CheckedFiles(Requests("POST", "/v2/files/backup/")), next);
  // A third run over the same ignore file, to show that a problem already logged is not logged
  // again.
  ASSERT_TRUE(Run(folder));
  const std::string problem1 = folder + "/.halvoignore:6: unclosed character class: [unclosed";
  const std::string problem2 = folder + "/.halvoignore:2: unclosed character class: [unclosed";
  auto count = [&](const std::string& text) {
    size_t n = 0;
    const std::string logged = log_.Err();
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ERROR: " + problem1 + "\n"), 1u) << log_.Err();
  EXPECT_EQ(count("ERROR: " + problem2 + "\n"), 1u) << log_.Err();
}

// Searches on from one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// JSON cannot carry such names as they are: sent with replacement
// characters, the two bad names would be one key, and the device would ask
// for a name that was never scanned.
TEST_F(RunTest, NamesThatAreNotUTF8AreLeftOutAndReportedOncePerRun) {
  std::string folder = data_.path();
  for (const char* f : {"a.txt", "bad\xff\xfename", "bad\xfe\xffname", "dir\xff/inner.txt", "r\xc3\xa9sum\xc3\xa9.txt"}) {
    data_.WriteFile(f, "12345");
  }
  SetCheck("{}");
  const std::vector<std::string> messages = {
      "skipping file " + folder + "/bad\\xfe\\xffname: the name is not valid UTF-8",
      "skipping file " + folder + "/bad\\xff\\xfename: the name is not valid UTF-8",
      "skipping directory " + folder + "/dir\\xff and everything in it: the name is not valid UTF-8",
  };

  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(Run(folder));
    EXPECT_EQ(CheckedFiles(Requests("POST", "/v2/files/backup/")),
              (std::set<std::string>{"a.txt", "r\xc3\xa9sum\xc3\xa9.txt"}));
    EXPECT_EQ(Peer().FolderCount(folder), 2);
    EXPECT_EQ(Peer().FolderSize(folder), 10);
    std::vector<std::string> published;
    for (const auto& e : events_->Named(kError)) published.push_back(e.properties.at("message"));
    std::sort(published.begin(), published.end());
    std::vector<std::string> want;
    for (const auto& m : messages) want.insert(want.end(), run, m);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(published, want);
    for (const auto& m : messages) EXPECT_EQ(Occurrences(log_.Err(), "ERROR: " + m + "\n"), run) << log_.Err();
    // The other files went on: the run reports success.
    EXPECT_NE(Requests("PUT", "/v2/files/backup/").back().Query().find("success=true"), std::string::npos);
  }
}

TEST_F(RunTest, AFolderFullOfNamesThatAreNotUTF8GetsAHundredLinesAndOneForTheRest) {
  std::string folder = data_.path();
  data_.WriteFile("a.txt", "12345");
  // Starting at 1000 gives every name four digits, so name order is number order. The files are
  // n1000 to n1129: the first hundred end at n1099, and n1100 to n1129 are the 30 that are only
  // counted.
  for (int i = 0; i < 130; ++i) data_.WriteFile("n" + std::to_string(1000 + i) + "\xff", "x");
  SetCheck("{}");
  ASSERT_TRUE(Run(folder));
  EXPECT_EQ(CheckedFiles(Requests("POST", "/v2/files/backup/")), std::set<std::string>{"a.txt"});
  auto errors = events_->Named(kError);
  ASSERT_EQ(errors.size(), 101u);
  // The first hundred in name order are named; the last line counts the rest.
  EXPECT_EQ(Occurrences(log_.Err(), "ERROR: skipping file " + folder + "/n1099\\xff: the name is not valid UTF-8\n"), 1u);
  EXPECT_EQ(Occurrences(log_.Err(), "/n1100\\xff"), 0u);
  EXPECT_EQ(Occurrences(log_.Err(), "ERROR: skipping 30 more entries of " + folder +
                                        ": their names are not valid UTF-8\n"),
            1u)
      << log_.Err();
  // One hundred named entries and the closing count, with no other error line in the log.
  EXPECT_EQ(Occurrences(log_.Err(), "ERROR: "), 101u);
}

TEST_F(RunTest, TheAgentsOwnFoldersInsideTheFolderAreNeverScanned) {
  // One folder sits at the top and the other is nested, so the test also shows how far the
  // exclusion reaches: .config/agent is left out, while its neighbour .config/other.conf is still
  // backed up.
  settings_.LogFolder = data_.Join("logs");
  settings_.ConfigFolder = data_.Join(".config/agent");
  Rebuild();
  for (const char* f : {"a.txt", "logs/out.log", "logs/err.log", ".config/agent/api-key", ".config/agent/config.yaml",
                        ".config/other.conf"}) {
    data_.WriteFile(f, "12345");
  }
  SetCheck("{}");
  ASSERT_TRUE(Run(data_.path()));
  // The second run meets the hash cache the first one saved in the config folder.
  ASSERT_TRUE(Run(data_.path()));
  // Without this file on disk the second run would have had nothing to leave out, and the
  // inventory check below would prove nothing about the cache.
  ASSERT_TRUE(std::filesystem::exists(data_.Join(".config/agent/hash-cache")));
  EXPECT_EQ(CheckedFiles(Requests("POST", "/v2/files/backup/")), (std::set<std::string>{".config/other.conf", "a.txt"}));
  EXPECT_EQ(Peer().FolderCount(data_.path()), 2);
  // Expected once although two runs have passed, so the notice is not repeated with each run.
  EXPECT_EQ(Occurrences(log_.Out(), "INFO:  the agent's own folders are left out of the backup of " + data_.path() +
                                        ": log folder " + data_.Join("logs") + ", config folder " +
                                        data_.Join(".config/agent") + "\n"),
            1u)
      << log_.Out();
}

TEST_F(RunTest, CompleteRunUploadsTheListAndSendsTheDocumentedEvents) {
  std::string folder = data_.path();
  data_.WriteFile("a.txt", "alpha");
  data_.WriteFile("sub/b.txt", "bravo!");
  SetCheck(R"({"a.txt":"/store/c/a.txt","sub/b.txt":"/store/c/sub/b.txt"})");

  auto r = Run(folder + "/");
  ASSERT_TRUE(r) << r.error().text();

  auto puts = Requests("PUT", "/store/");
  ASSERT_EQ(puts.size(), 2u);
  std::map<std::string, std::string> stored;
  for (const auto& p : puts) stored[p.path] = p.body;
  EXPECT_EQ(stored["/store/c/a.txt"], "alpha");
  EXPECT_EQ(stored["/store/c/sub/b.txt"], "bravo!");

  // The server check carried both inventories, keyed by relative path.
  auto checks = Requests("POST", "/v2/files/backup/");
  ASSERT_EQ(checks.size(), 2u);
  const RecordedRequest& check = checks[0].Query().find("prepare_only=false") != std::string::npos ? checks[0] : checks[1];
  auto body = nlohmann::json::parse(check.body);
  EXPECT_EQ(body["client_folder_file_sizes"], nlohmann::json({{"a.txt", 5}, {"sub/b.txt", 6}}));
  EXPECT_EQ(body["client_folder_file_hashes"].size(), 2u);
  EXPECT_EQ(body["client_folder_path"], folder);
  EXPECT_EQ(body["client_name"], "name-1");
  EXPECT_EQ(body["keep_history_copy"], true);

  auto completes = Requests("PUT", "/v2/files/backup/");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].Query(), "client_folder_path=" + httplib::detail::encode_query_param(folder) + "&success=true");

  auto names = events_->Names();
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), kBegin);
  EXPECT_EQ(names.back(), kEnd);
  EXPECT_EQ(events_->Named(kError).size(), 0u);
  EXPECT_EQ(events_->Named(kProgress).size(), 3u);  // scan start, sizes known, server check; no second passed
  auto end = events_->Named(kEnd).at(0).properties;
  EXPECT_EQ(end["in_progress"], "false");
  EXPECT_EQ(end["client_folder_count"], "2");
  EXPECT_EQ(end["client_folder_size"], "11");
  EXPECT_EQ(end["client_folder_path"], folder);
  EXPECT_EQ(end["backup_folder_path"], "/dev/backup");
  EXPECT_EQ(end["backup_folder_count"], "7");
  EXPECT_EQ(end["triggered_by"], "test");
  EXPECT_EQ(end["remaining_count"], "0");
  EXPECT_EQ(end["stage"], "transfer");
  EXPECT_EQ(end["cid"].size(), 4u);
  EXPECT_EQ(events_->Named(kBegin).at(0).properties["in_progress"], "true");
  EXPECT_FALSE(Peer().HasSession(folder));
  EXPECT_EQ(Peer().FolderCount(folder), 2);
  EXPECT_EQ(Peer().FolderSize(folder), 11);
}

TEST_F(RunTest, EmptyFolderEndsAfterTheScanWithSuccess) {
  auto r = Run(data_.path());
  ASSERT_TRUE(r) << r.error().text();
  auto progress = events_->Named(kProgress);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].properties["client_folder_count"], "0");
  EXPECT_EQ(progress[1].properties["remaining_count"], "0");
  auto completes = Requests("PUT", "/v2/files/backup/");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_NE(completes[0].Query().find("success=true"), std::string::npos);
  EXPECT_EQ(events_->Named(kEnd).size(), 1u);
  // The run ends without awaiting the preparation; if it was still in flight,
  // its cancellation is the only error reported.
  for (auto e : events_->Named(kError)) {
    const std::string& m = e.properties["message"];
    EXPECT_EQ(m.rfind("failed to run backup for folder " + data_.path() + " at server side: ", 0), 0u) << m;
    EXPECT_EQ(m.substr(m.size() - 16), "context canceled") << m;
  }
  EXPECT_NE(Logged().find("zero file size returned - no file needs to be transferred from client folder path " +
                          data_.path()),
            std::string::npos);
}

TEST_F(RunTest, EmptyTransferListIsASuccessWithoutTransfer) {
  data_.WriteFile("a.txt", "alpha");
  // A missing port is accepted here because there is nothing to transfer. With an entry in the
  // list the same answer is an error, as the "list without port" case below shows.
  SetCheck("{}", false);
  ASSERT_TRUE(Run(data_.path()));
  EXPECT_TRUE(Requests("PUT", "/store/").empty());
  // Nothing was transferred, so the end event has no speed property at all, not a zero.
  EXPECT_EQ(events_->Named(kEnd).at(0).properties.count("speed"), 0u);
  EXPECT_NE(Logged().find("empty file transfer list returned from remote service"), std::string::npos);
}

TEST_F(RunTest, DeviceAnswersAreCheckedInOrder) {
  data_.WriteFile("a.txt", "alpha");
  const std::string folder = data_.path();
  struct Case {
    const char* name;
    CannedAnswer prepare;
    CannedAnswer check;
    std::string wantError;  // a prefix of the run's error
  };
  const CannedAnswer okPrepare = Json(200, R"({"data":{"backup_folder_path":"/p","client_folder_path":"x"}})");
  const std::string port = std::to_string(device_.Port());
  const Case kCases[] = {
      {"prepare without data", Json(200, "{}"), Json(200, "{}"), "no backup path returned for client folder path " + folder},
      {"prepare 500", Json(500, R"({"message":"disk"})"), Json(200, "{}"), "error when preparing backup: 500 Internal Server Error - disk"},
      {"check without data", okPrepare, Json(200, "{}"),
       "invalid response from device side - either JSON200 or JSON200.Data is nil - must be a bug."},
      {"check not json", okPrepare, CannedAnswer{200, "text/plain", "hello"},
       "invalid response from device side - either JSON200 or JSON200.Data is nil - must be a bug."},
      {"check empty path", okPrepare, Json(200, R"({"data":{"backup_folder_path":"","client_folder_path":"x"}})"),
       "no backup path returned for client folder path " + folder},
      {"list without port", okPrepare,
       Json(200, R"({"data":{"backup_folder_path":"/p","client_folder_path":"x","client_folder_file_transfer_list":{"a.txt":"/store/a.txt"}}})"),
       "no transfer port returned for client folder path " + folder},
      {"400 with message", okPrepare, Json(400, R"({"message":"bad inventory"})"), "400 Bad Request - bad inventory"},
      {"500 plain text", okPrepare, CannedAnswer{500, "text/plain", "it broke"}, "500 Internal Server Error - it broke"},
      {"400 json without message", okPrepare, Json(400, "{}"), "400 Bad Request - {}"},
      {"200 invalid json", okPrepare, Json(200, "{not json"), "failed to run backup for folder " + folder + " at server side: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      prepare_ = c.prepare;
      check_ = c.check;
    }
    auto r = Run(folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.wantError, 0), 0u) << r.error().text();
    auto completes = Requests("PUT", "/v2/files/backup/");
    ASSERT_FALSE(completes.empty());
    EXPECT_NE(completes.back().Query().find("success=false"), std::string::npos);
    auto names = events_->Names();
    EXPECT_EQ(names.back(), kEnd);
    auto errors = events_->Named(kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().properties["message"], r.error().text());
  }
}

TEST_F(RunTest, FailedUploadsGiveOneLineEachAndAnErrorEventEach) {
  data_.WriteFile("a.txt", "alpha");
  data_.WriteFile("b.txt", "bravo");
  data_.WriteFile("c.txt", "charlie");
  settings_.transferThrottling = 1;  // failures in list order
  Rebuild();
  SetCheck(R"({"a.txt":"/store/fail/a.txt","b.txt":"/store/ok/b.txt","c.txt":"/store/fail/c.txt"})");
  auto r = Run(data_.path());
  ASSERT_FALSE(r);
  auto lines = r.error().text();
  // One newline means two lines: one for a.txt and one for c.txt, none for the uploaded b.txt.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("403"), std::string::npos) << lines;
  auto failed = events_->Named(kError);
  // two uploads, then the run's own error
  ASSERT_EQ(failed.size(), 3u);
  std::set<std::string> prefixes;
  // 37 is the length of "failed to sync file a.txt to device: ", so the cut drops the varying
  // reason and keeps the file name.
  for (int i = 0; i < 2; ++i) prefixes.insert(failed[i].properties["message"].substr(0, 37));
  EXPECT_EQ(prefixes, (std::set<std::string>{"failed to sync file a.txt to device: ", "failed to sync file c.txt to device: "}));
  // The run's own error comes last and carries the same text as the returned one, both lines
  // together.
  EXPECT_EQ(failed[2].properties["message"], lines);
  // Failed uploads leave the remaining count as it was.
  EXPECT_EQ(events_->Named(kEnd).at(0).properties["remaining_count"], "2");
}

// The failed files stay readable after the run, with the run's cid; the next
// run without failures clears them.
TEST_F(RunTest, LastRunKeepsItsFailedFilesUntilACleanRun) {
  data_.WriteFile("a.txt", "alpha");
  data_.WriteFile("b.txt", "bravo");
  settings_.transferThrottling = 1;
  // Before the first run there is no record, which shows as an absent CID.
  EXPECT_FALSE(service_->LastRunErrors(data_.path()).CID);

  SetCheck(R"({"a.txt":"/store/fail/a.txt","b.txt":"/store/ok/b.txt"})");
  ASSERT_FALSE(Run(data_.path()));
  auto kept = service_->LastRunErrors(data_.path());
  EXPECT_EQ(kept.ClientFolderPath, data_.path());
  // The cid ties the kept record to the run's end event.
  EXPECT_EQ(kept.CID, events_->Named(kEnd).at(0).properties["cid"]);
  ASSERT_TRUE(kept.FinishedAt);
  EXPECT_EQ(kept.Count, 1);
  ASSERT_EQ(kept.Errors.size(), 1u);
  EXPECT_EQ(kept.Errors[0].Path, "a.txt");
  EXPECT_NE(kept.Errors[0].Message.find("403"), std::string::npos) << kept.Errors[0].Message;

  SetCheck(R"({"a.txt":"/store/ok/a.txt"})");
  ASSERT_TRUE(Run(data_.path()));
  // The clean run replaces the record instead of deleting it: there are no errors, but the cid is
  // that of the second end event, hence at(1).
  kept = service_->LastRunErrors(data_.path());
  EXPECT_EQ(kept.Count, 0);
  EXPECT_TRUE(kept.Errors.empty());
  EXPECT_EQ(kept.CID, events_->Named(kEnd).at(1).properties["cid"]);

  // Stopping with false makes the service forget the record as well, so the answer is the one from
  // before the first run.
  ASSERT_TRUE(service_->StopBackup(data_.path(), false));
  EXPECT_FALSE(service_->LastRunErrors(data_.path()).CID);
}

TEST_F(RunTest, TransferListCannotMakeTheAgentReadFilesItDidNotScan) {
  data_.WriteFile("a.txt", "alpha");
  TempDir outside;
  outside.WriteFile("secret", "do not send");
  // The list asks for the outside file in two ways, by a relative key that climbs out with ../ and
  // by its absolute path. a.txt is there to show that the refusals don't keep a scanned file from
  // being sent.
  SetCheck(R"({"../)" + std::filesystem::path(outside.path()).filename().string() +
           R"(/secret":"/store/x/secret",")" + outside.Join("secret") + R"(":"/store/y/secret","a.txt":"/store/a.txt"})");
  auto r = Run(data_.path());
  ASSERT_FALSE(r);
  auto puts = Requests("PUT", "/store/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/store/a.txt");
  int refused = 0;
  for (auto e : events_->Named(kError)) {
    const std::string& m = e.properties["message"];
    if (m.rfind("failed to sync file ", 0) == 0 && m.find("not a scanned file of the folder") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 2);
}

// At most transferThrottling uploads at once, and as many as that when there
// are files enough; every listed file is uploaded once.
TEST_F(RunTest, UploadsRunAtMostTransferThrottlingAtOnce) {
  constexpr int kFiles = 12;
  settings_.transferThrottling = 3;
  Rebuild();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  device_.SetRoute([this, running, peak](const RecordedRequest& r) -> std::optional<CannedAnswer> {
    std::unique_lock lock(mu_);
    if (r.method == "POST" && r.Query().find("prepare_only=true") != std::string::npos) return prepare_;
    if (r.method == "POST") return check_;
    lock.unlock();
    if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
      int now = ++*running;
      for (int was = peak->load(); now > was && !peak->compare_exchange_weak(was, now);) {
      }
      std::this_thread::sleep_for(30ms);
      --*running;
      return CannedAnswer{201, "text/plain", ""};
    }
    if (r.method == "PUT") return Json(200, R"({"data":{}})");
    return std::nullopt;
  });
  std::string list = "{";
  for (int i = 0; i < kFiles; ++i) {
    data_.WriteFile("f" + std::to_string(i) + ".txt", "data");
    list += std::string(i ? "," : "") + "\"f" + std::to_string(i) + ".txt\":\"/store/f" + std::to_string(i) + "\"";
  }
  SetCheck(list + "}");
  auto r = Run(data_.path());
  ASSERT_TRUE(r) << r.error().text();
  std::set<std::string> uploaded;
  for (const auto& put : Requests("PUT", "/store/")) uploaded.insert(put.path);
  EXPECT_EQ(uploaded.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(Requests("PUT", "/store/").size(), static_cast<size_t>(kFiles));
  EXPECT_LE(peak->load(), 3);
  EXPECT_GE(peak->load(), 2);
}

TEST_F(RunTest, SecondRunOfABusyFolderReturnsAtOnceAndRestartReplacesIt) {
  data_.WriteFile("a.txt", "alpha");
  const std::string folder = data_.path();
  {
    std::lock_guard lock(mu_);
    // Set before the run starts, so that its preparation is sure to be caught.
    holdPrepare_ = true;
  }
  // Needs its own thread, as Run() blocks while the preparation is held. Should an ASSERT leave
  // the test early, the future's destructor waits for this run, which the route's 20-second limit
  // lets go on.
  auto first = std::async(std::launch::async, [&] { return Run(folder); });
  {
    std::unique_lock lock(mu_);
    // The flag is checked before waiting, so a preparation that arrived earlier is not missed.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return prepareArrived_; }));
  }
  ASSERT_TRUE(Peer().HasSession(folder));
  auto firstCid = PropertyText(*Peer().SessionProperties(folder)->Load("cid"));

  // Busy: nothing happens. The first run's scan goes on beside the held
  // preparation and may still report, so only its own events may be there.
  ASSERT_TRUE(Run(folder + "/"));
  for (const auto& e : events_->Events()) {
    auto cid = e.properties.find("cid");
    EXPECT_TRUE(cid != e.properties.end() && cid->second == firstCid) << e.name;
  }
  // The turned-away call returned success but began no run of its own.
  EXPECT_EQ(events_->Named(kBegin).size(), 1u);
  EXPECT_NE(Logged().find("backup already in progress for folder " + folder), std::string::npos);

  // Restart: the first run is cancelled and ends on its own; a new one runs.
  {
    std::lock_guard lock(mu_);
    // Let go before the restart, or the new run's preparation would be held too.
    holdPrepare_ = false;
  }
  cv_.notify_all();
  auto second = Run(folder, true);
  // Waits for the first run to finish, so that both end events are there to be counted. Its result
  // is not checked, because it depends on how far the run got before the restart.
  auto firstResult = first.get();
  EXPECT_TRUE(second) << second.error().text();
  auto begins = events_->Named(kBegin);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_NE(begins[1].properties["cid"], "");
  EXPECT_EQ(events_->Named(kEnd).size(), 2u);
  EXPECT_FALSE(Peer().HasSession(folder));
  (void)firstResult;
}

TEST_F(RunTest, StopDuringTransferEndsWithErrorAndEndEvents) {
  for (int i = 0; i < 6; ++i) data_.WriteFile("f" + std::to_string(i) + ".txt", "data");
  settings_.transferThrottling = 1;
  Rebuild();
  // Uploads hang until the run is stopped. The flag is shared with the route,
  // which may still be answering an upload when this body has returned.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  device_.SetRoute([this, stopped](const RecordedRequest& r) -> std::optional<CannedAnswer> {
    std::unique_lock lock(mu_);
    if (r.method == "POST" && r.Query().find("prepare_only=true") != std::string::npos) return prepare_;
    if (r.method == "POST") return check_;
    lock.unlock();
    if (r.method == "PUT" && r.path.rfind("/store/", 0) == 0) {
      halvo::testing::Eventually([&] { return stopped->load(); });
      return CannedAnswer{201, "text/plain", ""};
    }
    if (r.method == "PUT") return Json(200, R"({"data":{}})");
    return std::nullopt;
  });
  std::string list = "{";
  for (int i = 0; i < 6; ++i) list += std::string(i ? "," : "") + "\"f" + std::to_string(i) + ".txt\":\"/store/f" + std::to_string(i) + "\"";
  SetCheck(list + "}");
  const std::string folder = data_.path();
  auto run = std::async(std::launch::async, [&] { return Run(folder); });
  // Wait until the transfer stage is under way.
  halvo::testing::Eventually([&] {
    auto props = Peer().SessionProperties(folder);
    auto stage = props ? props->Load("stage") : std::nullopt;
    return stage && PropertyText(*stage) == "transfer";
  });
  ASSERT_TRUE(service_->StopBackup(folder, true));
  EXPECT_FALSE(Peer().HasSession(folder));
  auto r = run.get();
  *stopped = true;
  ASSERT_FALSE(r);
  auto end = events_->Named(kEnd);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].properties["in_progress"], "false");
  EXPECT_GT(std::stoi(end[0].properties["remaining_count"]), 0);
  EXPECT_FALSE(events_->Named(kError).empty());
  EXPECT_NE(Logged().find("stopping backup in progress for folder " + folder), std::string::npos);
  EXPECT_EQ(Peer().FolderCount(folder), 6);  // kept
}

TEST(RandomStringTest, AlphabetAndLength) {
  for (bool onlyLetter : {true, false}) {
    SCOPED_TRACE(onlyLetter);
    // The result is random, so a wrong character might not show in a single draw.
    for (int i = 0; i < 50; ++i) {
      std::string s = RandomString(4, onlyLetter);
      ASSERT_EQ(s.size(), 4u);
      // Digits are accepted just when onlyLetter is false, and none is required then. The casts
      // matter because isalpha and isdigit are undefined for negative char values.
      for (char c : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)) || (!onlyLetter && std::isdigit(static_cast<unsigned char>(c)))) << s;
    }
  }
}

}  // namespace
}  // namespace halvo
