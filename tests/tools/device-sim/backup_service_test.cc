// The backup service over HTTP: preparation paths, the server check's
// transfer list before and after an upload, outcome reports, persistence,
// heartbeats, and refusal of bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include "sim_fixture.h"
#include "stored_file_hashes.h"

namespace halvo::device_sim::testing {
namespace {

namespace fs = std::filesystem;

// The client folder named in requests and completions unless a case gives its own. It need not
// exist on this machine: the files come from client_, and only their relative paths, sizes, hashes
// and contents reach the device.
constexpr const char* kFolder = "/Users/u/Docs";

// The fields that a preparation and a server check have in common; callers add the two inventories
// where they need them.
nlohmann::json Request(const std::string& destination, const std::string& folder = kFolder) {
  return {{"backup_folder_path", destination},
          {"client_folder_path", folder},
          {"client_name", "laptop"},
          {"client_type", "macos"},
          {"keep_history_copy", false}};
}

// Form encoding of a query value.
std::string Escape(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and %02X would print a
  // sign-extended byte with too many digits. "/a" becomes "%2Fa", and each byte of a UTF-8
  // character is escaped by itself.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// SetUp starts a simulator for each test, and the helpers follow the steps of one backup: Prepare,
// ServerCheck, Upload, Complete. Prepare can be left out, as several tests do, since a server
// check makes the record as well. Upload takes the transfer list from the check's answer.
class BackupServiceTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }

  JsonAnswer Prepare(const nlohmann::json& body, const std::string& client = "c1") {
    return Gateway("POST", "/v2/files/backup/" + client + "?prepare_only=true", body.dump());
  }

  // The inventories of a client folder, as the agent's scan makes them.
  JsonAnswer ServerCheck(const TempDir& folder, const std::string& destination, const std::string& client = "c1") {
    // The record is the one of kFolder whatever directory is scanned, so repeated checks of a
    // changed client_ concern the same backup.
    nlohmann::json body = Request(destination);
    // Explicit objects, since a default json value is null: an empty folder then sends {} for both
    // inventories.
    nlohmann::json sizes = nlohmann::json::object(), hashes = nlohmann::json::object();
    for (const auto& e : fs::recursive_directory_iterator(folder.path())) {
      if (!e.is_regular_file()) continue;
      // Both inventories use the path below the scanned folder as key, such as "sub/b.bin", and
      // the transfer list answers with the same keys.
      std::string rel = fs::relative(e.path(), folder.path()).string();
      sizes[rel] = e.file_size();
      hashes[rel] = *HashFile(e.path());
    }
    body["client_folder_file_sizes"] = sizes;
    body["client_folder_file_hashes"] = hashes;
    return Gateway("POST", "/v2/files/backup/" + client + "?prepare_only=false", body.dump());
  }

  // The outcome travels in the query, not in a body, so the folder's slashes and other reserved
  // characters have to be escaped.
  JsonAnswer Complete(bool success, const std::string& folder = kFolder, const std::string& client = "c1") {
    return Gateway("PUT", "/v2/files/backup/" + client + "?client_folder_path=" + Escape(folder) +
                              "&success=" + (success ? "true" : "false"));
  }

  // Uploads every listed file from `folder` the way the agent does.
  void Upload(const TempDir& folder, const nlohmann::json& transferList) {
    // Keys are paths below the client folder, values are the destinations to PUT to. Each upload
    // must answer 201, the status of a newly created file. A failed ASSERT leaves this helper
    // only; the calling test goes on to its own checks.
    for (const auto& [rel, destination] : transferList.items()) {
      ASSERT_EQ(DavPutMakingParents(destination.get<std::string>(), ReadFile(folder.Join(rel))), 201) << rel;
    }
  }

  TempDir client_;
};

// The answer is the destination with its slashes tidied, then the client id, then the client
// folder: "//Backup//x/" becomes "/Backup/x", and with "/c1" and "/Users/u/Docs" added
// "/Backup/x/c1/Users/u/Docs". A destination that already ends this way is left alone.
TEST_F(BackupServiceTest, PreparationAnswersAPathNamingClientAndFolder) {
  struct Case {
    const char* name;
    const char* destination;
    const char* client;
    const char* folder;
    const char* want;
  };
  const Case kCases[] = {
      {"below the destination", "/Backup", "c1", "/Users/u/Docs", "/Backup/c1/Users/u/Docs"},
      {"trailing and doubled slashes", "//Backup//x/", "c1", "/Users/u/Docs", "/Backup/x/c1/Users/u/Docs"},
      {"empty destination", "", "c1", "/Users/u/Docs", "/c1/Users/u/Docs"},
      {"another client", "/Backup", "c2", "/Users/u/Docs", "/Backup/c2/Users/u/Docs"},
      {"blanks and non-ASCII", "/Backup", "c1", "/Users/u/Mes Documents/Été", "/Backup/c1/Users/u/Mes Documents/Été"},
      {"already the answered path", "/Backup/c1/Users/u/Docs", "c1", "/Users/u/Docs", "/Backup/c1/Users/u/Docs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = Prepare(Request(c.destination, c.folder), c.client);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body["data"]["backup_folder_path"], c.want);
    EXPECT_EQ(a.body["data"]["client_folder_path"], c.folder);
  }
}

// A client may send the answered path back as its destination. Adding client and folder again
// would give "/Backup/c1/Users/u/Docs/c1/Users/u/Docs" and move the backup away from the files
// already stored.
TEST_F(BackupServiceTest, RequestNamingTheAnsweredPathGetsItBackNeverDeeper) {
  auto first = Prepare(Request("/Backup"));
  std::string answered = first.body["data"]["backup_folder_path"];
  // Two rounds, to show that the path stays put under repetition and that preparation and server
  // check agree on it.
  for (int i = 0; i < 2; ++i) {
    auto again = Prepare(Request(answered));
    EXPECT_EQ(again.body["data"]["backup_folder_path"], answered);
    auto check = Gateway("POST", "/v2/files/backup/c1?prepare_only=false", Request(answered).dump());
    EXPECT_EQ(check.body["data"]["backup_folder_path"], answered);
  }
}

TEST_F(BackupServiceTest, ServerCheckListsNewFilesThenNothingAfterUploadThenTheChangedOne) {
  client_.WriteFile("a.txt", "alpha");
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once. The
  // six bytes also include CR and LF, which a text-mode transfer might alter.
  client_.WriteFile("sub/b.bin", std::string("\0\1\2\r\n\xff", 6));
  client_.WriteFile("sub/deep/c.txt", "");
  ASSERT_EQ(Prepare(Request("/Backup")).status, 200);

  auto check = ServerCheck(client_, "/Backup");
  ASSERT_EQ(check.status, 200) << check.raw;
  const auto& data = check.body["data"];
  EXPECT_EQ(data["client_folder_file_transfer_list"],
            (nlohmann::json{{"a.txt", "/Backup/c1/Users/u/Docs/a.txt"},
                            {"sub/b.bin", "/Backup/c1/Users/u/Docs/sub/b.bin"},
                            {"sub/deep/c.txt", "/Backup/c1/Users/u/Docs/sub/deep/c.txt"}}));
  EXPECT_EQ(data["transfer_port"], std::to_string(sim_->ports().webdav));
  // The count is of files found in storage, not of files announced, so it is 0 before the upload.
  EXPECT_EQ(data["backup_folder_count"], 0);
  EXPECT_FALSE(data.contains("client_folder_file_hashes")) << "inventories are not echoed back";

  Upload(client_, data["client_folder_file_transfer_list"]);
  auto done = Complete(true);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["data"]["backup_folder_count"], 3);
  // 5 bytes of "alpha", 6 of b.bin and 0 of c.txt: the empty file adds to the count but not to the
  // size.
  EXPECT_EQ(done.body["data"]["backup_folder_size"], 11);
  EXPECT_EQ(done.body["data"]["last_backup_succeeded"], true);
  EXPECT_EQ(done.body["data"]["in_progress"], false);

  auto again = ServerCheck(client_, "/Backup");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["data"]["client_folder_file_transfer_list"], nlohmann::json::object());
  EXPECT_FALSE(again.body["data"].contains("transfer_port")) << "no port when nothing is wanted";
  EXPECT_EQ(again.body["data"]["backup_folder_count"], 3);

  // 7 bytes instead of 6, so the size alone gives this change away; DamagedStoredFileIsWantedAgain
  // covers a change that keeps the size.
  client_.WriteFile("sub/b.bin", "changed");
  auto changed = ServerCheck(client_, "/Backup");
  EXPECT_EQ(changed.body["data"]["client_folder_file_transfer_list"],
            (nlohmann::json{{"sub/b.bin", "/Backup/c1/Users/u/Docs/sub/b.bin"}}));
  EXPECT_EQ(changed.body["data"]["transfer_port"], std::to_string(sim_->ports().webdav));
}

// The stored copy is altered directly on disk after the device has accepted it, so a hash
// remembered from the earlier check would hide the damage.
TEST_F(BackupServiceTest, DamagedStoredFileIsWantedAgain) {
  client_.WriteFile("a.txt", "alpha");
  auto check = ServerCheck(client_, "/Backup");
  Upload(client_, check.body["data"]["client_folder_file_transfer_list"]);
  // Shows that the upload was accepted as it was, so the file listed below is wanted because of
  // the damage.
  ASSERT_EQ(ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"].size(), 0u);

  // Same size, other bytes: only the content hash can tell.
  std::ofstream(StoragePath("/Backup/c1/Users/u/Docs/a.txt"), std::ios::binary) << "alphx";
  auto damaged = ServerCheck(client_, "/Backup");
  EXPECT_EQ(damaged.body["data"]["client_folder_file_transfer_list"],
            (nlohmann::json{{"a.txt", "/Backup/c1/Users/u/Docs/a.txt"}}));
}

// The figures follow the inventory of the latest check, not what lies in the storage folder: files
// deleted on the client stay stored but are no longer counted.
TEST_F(BackupServiceTest, FiguresCountOnlyTheFilesTheClientStillHas) {
  client_.WriteFile("keep.txt", "keep");
  client_.WriteFile("gone.txt", "gone!");
  Upload(client_, ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"]);
  ASSERT_EQ(Complete(true).body["data"]["backup_folder_count"], 2);

  fs::remove(client_.Join("gone.txt"));
  auto check = ServerCheck(client_, "/Backup");
  EXPECT_EQ(check.body["data"]["backup_folder_count"], 1);
  // Nothing was uploaded since the check, and the completion must still leave out gone.txt: 4
  // bytes for "keep", not 9 for both files.
  auto done = Complete(true);
  EXPECT_EQ(done.body["data"]["backup_folder_count"], 1);
  EXPECT_EQ(done.body["data"]["backup_folder_size"], 4);
  EXPECT_TRUE(fs::exists(StoragePath("/Backup/c1/Users/u/Docs/gone.txt"))) << "the device deletes nothing";
}

// A stored file is looked for below the backup path without following a
// link on the way: one reached through a link counts as not stored, even
// when the link points inside the storage tree, and is wanted again.
TEST_F(BackupServiceTest, StoredFilesReachedThroughALinkCountAsNotStored) {
  // Holds the same bytes as the copies made below, so its hash serves as the client's hash in all
  // cases, besides being the link target of the third.
  TempDir outside;
  outside.WriteFile("sub/a.txt", "alpha");
  struct Case {
    const char* name;
    const char* folder;  // the client folder of the case, its own backup path
    std::function<void(const std::string& stored)> arrange;  // `stored`: the folder's path in storage
  };
  // Puts a matching copy at sub/a.txt below `dir`, for the cases that then link to it.
  auto copyThere = [](const std::string& dir) {
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/a.txt", std::ios::binary) << "alpha";
  };
  // Each case places the link elsewhere on the way: at the file, at a folder above it (with a
  // target inside or outside the tree), and at the backup folder itself. Separate client folders
  // keep the arrangements apart.
  const Case kCases[] = {
      {"the file is a link to a stored copy", "/f1",
       [&](const std::string& stored) {
         copyThere(stored + "/real");
         fs::create_directories(stored + "/sub");
         fs::create_symlink(stored + "/real/sub/a.txt", stored + "/sub/a.txt");
       }},
      {"a folder on the way links inside the tree", "/f2",
       [&](const std::string& stored) {
         copyThere(stored + "/real");
         fs::create_symlink(stored + "/real/sub", stored + "/sub");
       }},
      {"a folder on the way links outside the tree", "/f3",
       [&](const std::string& stored) {
         fs::create_directories(stored);
         fs::create_symlink(outside.Join("sub"), stored + "/sub");
       }},
      {"the backup path's folder is a link", "/f4",
       [&](const std::string& stored) {
         copyThere(stored + "-real");
         fs::create_directories(fs::path(stored).parent_path());
         fs::create_symlink(stored + "-real", stored);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Laid out before the first request for this folder, so the check finds the link already in
    // place.
    c.arrange(StoragePath(std::string("/Backup/c1") + c.folder));
    nlohmann::json body = Request("/Backup", c.folder);
    // Size and hash match the copy behind the link, so the link is the only reason left for
    // wanting the file.
    body["client_folder_file_sizes"] = {{"sub/a.txt", 5}};
    body["client_folder_file_hashes"] = {{"sub/a.txt", *HashFile(outside.Join("sub/a.txt"))}};
    auto check = Gateway("POST", "/v2/files/backup/c1?prepare_only=false", body.dump());
    ASSERT_EQ(check.status, 200) << check.raw;
    EXPECT_EQ(check.body["data"]["client_folder_file_transfer_list"],
              (nlohmann::json{{"sub/a.txt", std::string("/Backup/c1") + c.folder + "/sub/a.txt"}}));
    EXPECT_EQ(check.body["data"]["backup_folder_count"], 0);
    // Success is reported without an upload: the completion must apply the same rule as the check
    // and not count the linked copy.
    EXPECT_EQ(Complete(true, c.folder).body["data"]["backup_folder_count"], 0);
  }
}

// The completion counts again only what the check wanted, unless something
// stored was removed since: then every listed file is looked at again.
TEST_F(BackupServiceTest, CompletionFiguresFollowUploadsAndRemovalsSinceTheCheck) {
  // The sizes are 5, 4 and, later, 6 bytes, so the size figure shows which files were counted: 15
  // for all three, 10 without a.txt.
  client_.WriteFile("a.txt", "alpha");
  client_.WriteFile("b.txt", "beta");
  Upload(client_, ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"]);
  ASSERT_EQ(Complete(true).body["data"]["backup_folder_count"], 2);

  client_.WriteFile("c.txt", "gamma!");
  auto check = ServerCheck(client_, "/Backup");
  ASSERT_EQ(check.body["data"]["backup_folder_count"], 2);
  Upload(client_, check.body["data"]["client_folder_file_transfer_list"]);
  // Two files were counted by the check and c.txt was wanted; the completion has to add the new
  // one to the figures of the others.
  auto uploaded = Complete(true);
  EXPECT_EQ(uploaded.body["data"]["backup_folder_count"], 3);
  EXPECT_EQ(uploaded.body["data"]["backup_folder_size"], 15);

  ASSERT_EQ(ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"].size(), 0u);
  // Removed through the device's own WebDAV server and after a check that wanted nothing. Looking
  // again at wanted files alone would miss it and still report three.
  ASSERT_NE(Dav("DELETE", "/Backup/c1/Users/u/Docs/a.txt").find(" 204 "), std::string::npos);
  auto removed = Complete(true);
  EXPECT_EQ(removed.body["data"]["backup_folder_count"], 2);
  EXPECT_EQ(removed.body["data"]["backup_folder_size"], 10);
}

// Files another WebDAV server received into the storage folder count as
// stored; the device's own uploads land there too.
TEST_F(BackupServiceTest, StorageDirIsWhereFilesAreLookedForAndStored) {
  TempDir elsewhere;
  // A state folder that does not exist yet is made even so.
  StartSim([&](Options& o) {
    o.stateDir = state_.Join("new/state");
    o.storageDir = elsewhere.path();
  });
  // Of the two client files only a.txt is put into the storage folder, directly on disk under the
  // path the device will answer. The check must find it there and ask for b.txt alone.
  client_.WriteFile("a.txt", "alpha");
  client_.WriteFile("b.txt", "beta");
  elsewhere.WriteFile("Backup/c1/Users/u/Docs/a.txt", "alpha");
  auto check = ServerCheck(client_, "/Backup");
  ASSERT_EQ(check.status, 200) << check.raw;
  EXPECT_EQ(check.body["data"]["client_folder_file_transfer_list"],
            (nlohmann::json{{"b.txt", "/Backup/c1/Users/u/Docs/b.txt"}}));
  EXPECT_EQ(check.body["data"]["backup_folder_count"], 1);
  Upload(client_, check.body["data"]["client_folder_file_transfer_list"]);
  EXPECT_EQ(ReadFile(elsewhere.Join("Backup/c1/Users/u/Docs/b.txt")), "beta");
  EXPECT_TRUE(fs::exists(state_.Join("new/state/folder_backups.json")));
  // With a storage folder of its own, the state folder holds the records but gets no storage
  // subfolder.
  EXPECT_FALSE(fs::exists(state_.Join("new/state/storage")));
}

TEST_F(BackupServiceTest, UploadedBytesAreStoredExactly) {
  std::string content;
  // 7919 is odd, so any 256 bytes in a row hold each byte value once, NUL, CR and LF included. The
  // largest product, about 2.4 billion, still fits 32 unsigned bits.
  for (uint32_t i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) % 256);
  client_.WriteFile("big.bin", content);
  auto check = ServerCheck(client_, "/Backup");
  Upload(client_, check.body["data"]["client_folder_file_transfer_list"]);
  EXPECT_EQ(ReadFile(StoragePath("/Backup/c1/Users/u/Docs/big.bin")), content);
}

TEST_F(BackupServiceTest, RecordsSurviveARestart) {
  client_.WriteFile("a.txt", "alpha");
  Upload(client_, ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"]);
  // A failed outcome, so that the test also shows a false value surviving the restart.
  auto done = Complete(false);
  ASSERT_EQ(done.status, 200);

  Restart();
  auto list = Gateway("GET", "/v2/files/backup/c1");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["data"].size(), 1u);
  // The whole record is compared, so a field lost or changed on its way through the state file
  // shows up here.
  EXPECT_EQ(list.body["data"][0], done.body["data"]);
  EXPECT_EQ(list.body["data"][0]["last_backup_succeeded"], false);
  EXPECT_EQ(list.body["data"][0]["client_name"], "laptop");
  // The stored files must be recognised after the restart too, or the client would upload
  // everything again.
  EXPECT_EQ(ServerCheck(client_, "/Backup").body["data"]["client_folder_file_transfer_list"].size(), 0u);
}

TEST_F(BackupServiceTest, CompleteRecordsOutcomeAndTime) {
  ASSERT_EQ(Prepare(Request("/Backup")).status, 200);
  // Taken before the request and in whole seconds like the recorded time, so the two may be equal;
  // the five seconds above it leave room for a slow run.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto done = Complete(true);
  ASSERT_EQ(done.status, 200) << done.raw;
  int64_t at = done.body["data"]["last_backup_time"];
  EXPECT_GE(at, before);
  EXPECT_LE(at, before + 5);

  struct Case {
    const char* name;
    const char* client;
    std::string query;
    int want;
  };
  const std::string folder = "?client_folder_path=" + Escape(kFolder);
  // What is not known answers 404, what is missing or malformed 400. The folder is on record for
  // c1, so the c9 case shows that records belong to a client and are not found by folder alone.
  const Case kCases[] = {
      {"unknown folder", "c1", "?client_folder_path=%2Fnope&success=true", 404},
      {"unknown client", "c9", folder + "&success=true", 404},
      {"no folder", "c1", "?success=true", 400},
      {"no outcome", "c1", folder, 400},
      {"bad outcome", "c1", folder + "&success=maybe", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = Gateway("PUT", std::string("/v2/files/backup/") + c.client + c.query);
    EXPECT_EQ(a.status, c.want) << a.raw;
    EXPECT_TRUE(a.body.contains("message")) << a.raw;
  }
}

// c1 and c2 both back up "/a", so a filter or a deletion that ignored the client would show in the
// other one's list.
TEST_F(BackupServiceTest, ListingFilteringAndDeleting) {
  ASSERT_EQ(Prepare(Request("/Backup", "/a")).status, 200);
  ASSERT_EQ(Prepare(Request("/Backup", "/b")).status, 200);
  ASSERT_EQ(Prepare(Request("/Backup", "/a"), "c2").status, 200);

  EXPECT_EQ(Gateway("GET", "/v2/files/backup/c1").body["data"].size(), 2u);
  // Listing an unknown client gives an empty array, while asking for one folder that has no record
  // gives 404, as below.
  EXPECT_EQ(Gateway("GET", "/v2/files/backup/nobody").body["data"], nlohmann::json::array());
  auto one = Gateway("GET", "/v2/files/backup/c1?client_folder_path=%2Fb");
  ASSERT_EQ(one.body["data"].size(), 1u);
  EXPECT_EQ(one.body["data"][0]["backup_folder_path"], "/Backup/c1/b");
  EXPECT_EQ(Gateway("GET", "/v2/files/backup/c1?client_folder_path=%2Fz").status, 404);

  auto all = Gateway("GET", "/v2/files/backup");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["data"]["c1"].size(), 2u);
  EXPECT_EQ(all.body["data"]["c2"].size(), 1u);

  EXPECT_EQ(Gateway("DELETE", "/v2/files/backup/c1?client_folder_path=%2Fa").status, 200);
  // The record is gone after the first deletion, so repeating it is an error and not a silent
  // success.
  EXPECT_EQ(Gateway("DELETE", "/v2/files/backup/c1?client_folder_path=%2Fa").status, 404);
  EXPECT_EQ(Gateway("GET", "/v2/files/backup/c1").body["data"].size(), 1u);
  EXPECT_EQ(Gateway("DELETE", "/v2/files/backup/c2").status, 200);
  // A client without records disappears from the full listing instead of staying there with an
  // empty array.
  EXPECT_EQ(Gateway("GET", "/v2/files/backup").body["data"].count("c2"), 0u);
}

TEST_F(BackupServiceTest, HeartbeatIsRecordedPerClient) {
  // Without a heartbeat there is no time to report, hence 404; the last line repeats this for c2
  // after c1 has sent one.
  EXPECT_EQ(Gateway("GET", "/v2/files/client/c1/heartbeat").status, 404);
  auto sent = Gateway("POST", "/v2/files/client/c1/heartbeat");
  EXPECT_EQ(sent.status, 200) << sent.raw;
  auto got = Gateway("GET", "/v2/files/client/c1/heartbeat");
  ASSERT_EQ(got.status, 200);
  std::string at = got.body["data"]["last_heartbeat"];
  // regex_match covers the whole text: a UTC time with exactly six digits of fraction and a
  // closing Z.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << at;
  EXPECT_EQ(Gateway("GET", "/v2/files/client/c2/heartbeat").status, 404);
}

TEST_F(BackupServiceTest, PathsThatCouldLeaveTheTreeAreRefused) {
  struct Case {
    const char* name;
    std::string client;
    nlohmann::json body;
  };
  // Names the path in both inventories, as a real scan would, with a destination and folder that
  // are fine by themselves: the relative path is the only thing to refuse.
  auto withInventory = [](const std::string& rel) {
    nlohmann::json b = Request("/Backup");
    b["client_folder_file_sizes"] = {{rel, 1}};
    b["client_folder_file_hashes"] = {{rel, "0000000000000000"}};
    return b;
  };
  // The client id is part of the URL path, so its dots are sent escaped and the decoded value is
  // what must be refused. "a/../../x" starts inside the folder but climbs one level above it:
  // looking at the first component is not enough.
  const Case kCases[] = {
      {"destination with ..", "c1", Request("/Backup/../../etc")},
      {"folder with ..", "c1", Request("/Backup", "/Users/../../etc")},
      {"folder with backslash", "c1", Request("/Backup", "/Users\\..\\x")},
      {"client id ..", "%2E%2E", Request("/Backup")},
      {"relative path with ..", "c1", withInventory("../../outside.txt")},
      {"relative path with inner ..", "c1", withInventory("a/../../x")},
      {"relative path with backslash", "c1", withInventory("..\\x")},
      {"empty relative path", "c1", withInventory("")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string prepareOnly : {"true", "false"}) {
      // The preparation ignores inventories.
      if (prepareOnly == "true" && c.body.contains("client_folder_file_sizes")) continue;
      auto a = Gateway("POST", "/v2/files/backup/" + c.client + "?prepare_only=" + prepareOnly, c.body.dump());
      EXPECT_EQ(a.status, 400) << prepareOnly << " " << a.raw;
      EXPECT_TRUE(a.body["message"].is_string());
    }
  }
  // The refusal must come before anything is recorded, even where the backup path was acceptable
  // and only an inventory entry was not.
  EXPECT_EQ(Gateway("GET", "/v2/files/backup").body["data"], nlohmann::json::object()) << "no record was made";
}

TEST_F(BackupServiceTest, BadRequestsGet400WithAMessage) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
  };
  // The cases go from text that does not parse, through JSON of the wrong shape or type, to a
  // missing field. The prepare_only case has a valid body, so its query value alone causes the
  // 400.
  const Case kCases[] = {
      {"not JSON", "?prepare_only=true", "{bad"},
      {"an array", "?prepare_only=true", "[]"},
      {"number for a text", "?prepare_only=true", R"({"client_folder_path": 5})"},
      {"number for a hash", "?prepare_only=false", R"({"client_folder_path": "/a", "client_folder_file_hashes": {"x": 1}})"},
      {"no folder", "?prepare_only=true", R"({"backup_folder_path": "/Backup"})"},
      {"bad prepare_only", "?prepare_only=yes", Request("/Backup").dump()},
      {"empty body", "?prepare_only=true", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = Gateway("POST", "/v2/files/backup/c1" + c.query, c.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_TRUE(a.body["message"].is_string()) << a.raw;
  }
  // Several bodies name a client folder before they go wrong; none of them may leave a half-filled
  // record for c1.
  EXPECT_EQ(Gateway("GET", "/v2/files/backup/c1").body["data"], nlohmann::json::array());
}

}  // namespace
}  // namespace halvo::device_sim::testing
