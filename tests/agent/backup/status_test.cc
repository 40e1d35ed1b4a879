/*
 * Checks the list of folder backups that the service puts together from local settings, scan
 * figures, the device's records and the agent's own runs. A listing answers from the records it
 * has and asks for a refresh in the background, so a new device answer shows only in a listing
 * made after that refresh. Most tests therefore set an answer, list through a helper that waits,
 * and read records, marks or log lines. The last tests call the record builders directly, without
 * a service or device.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/backup/status_builders.h"
#include "agent/events/property_map.h"
#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

// The device answers the listing's GET with whatever list_ holds, after delayMs_. The answer is
// read on the server's side while the test may be setting another, hence the mutex and the atomic.
class StatusTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    device_.SetRoute([this](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method != "GET" || r.path != "/v2/files/backup/client-1") return std::nullopt;
      // The delay comes before the lock, so SetList is not held up by a slow answer, and the
      // request gets the list that is set when its delay ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
      std::lock_guard lock(mu_);
      return list_;
    });
  }

  void SetList(CannedAnswer a) {
    std::lock_guard lock(mu_);
    list_ = std::move(a);
  }

  void WaitIdle() {
    // A refresh that waits for its interval counts as calling too, so this is of use only where
    // refreshes are not spaced far apart.
    halvo::testing::Eventually([this] { return !Peer().IsCallingRemoteBackups(); });
  }

  // Lists once to start a refresh with the current answer, waits for it, and
  // lists again; the refresh that second listing starts is awaited too, so
  // the next answer the test sets is the only one the next refresh sees.
  std::vector<FolderBackup> ListAfterRefresh() {
    WaitIdle();
    (void)service_->GetBackups();
    WaitIdle();
    auto r = service_->GetBackups();
    WaitIdle();
    EXPECT_TRUE(r);
    // The failure is already reported; the empty list lets the caller go on, and at(0) on it
    // throws instead of reading past the end.
    return r ? *r : std::vector<FolderBackup>{};
  }

  static const FolderBackup* Find(const std::vector<FolderBackup>& list, const std::string& path) {
    for (const auto& b : list) {
      if (b.ClientFolderPath == path) return &b;
    }
    return nullptr;
  }

  std::mutex mu_;
  // An empty list is an answer of its own: it says the device has no records. An answer without
  // data says nothing about them and leaves the earlier ones in place.
  CannedAnswer list_ = Json(200, R"({"data":[]})");
  std::atomic<int> delayMs_{0};
};

TEST_F(StatusTest, NoDeviceTableGivesAnEmptyListAndAMessage) {
  // Nothing was configured, so the settings have no entry for this device. That is a normal state:
  // the listing succeeds, is empty and logs at INFO.
  auto r = service_->GetBackups();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_NE(Logged().find("INFO:  the deviceID is not found at client side: dev-hash - either no backup has been "
                          "added or client side settings might have been deleted for some reason"),
            std::string::npos);
}

TEST_F(StatusTest, MergesSettingsFiguresDeviceRecordsAndRuns) {
  std::string scanned = data_.Join("scanned");
  std::string fresh = data_.Join("fresh");
  std::string gone = data_.Join("gone");
  std::string running = data_.Join("running");
  // gone is left out on purpose: it is configured and has scan figures, but no folder on disk. The
  // creation times 300, 100, 200 and 400 are out of order so that the listing has to sort them.
  for (const auto& p : {scanned, fresh, running}) std::filesystem::create_directories(p);
  Configure(scanned, "/cfg/scanned", false, 300);
  Configure(fresh, "/cfg/fresh", true, 100);
  Configure(gone, "/cfg/gone", false, 200);
  Configure(running, "/cfg/running", false, 400);
  Peer().SetFolderStats(scanned, 3, 30);
  Peer().SetFolderStats(gone, 5, 50);
  // For scanned the device says 2 files where the scan says 3, with equal sizes, so the count
  // alone makes it differ. The last record has no client folder path and must not add a fifth
  // entry.
  SetList(Json(200, R"({"data":[
    {"client_folder_path":")" + scanned + R"(","backup_folder_path":"/dev/s","backup_folder_count":2,"backup_folder_size":30,
     "in_progress":true,"keep_history_copy":false,"last_backup_succeeded":true,"last_backup_time":1700000000},
    {"client_folder_path":")" + running + R"(","backup_folder_path":"/dev/r","in_progress":false},
    {"client_folder_path":"","backup_folder_path":"/dev/ignored"}]})"));

  // A run in progress for one folder, with its live values.
  Context runCtx = WithProperties(Context::Background(), {{"remaining_count", "12"}, {"speed", "1536.000000"}});
  auto props = PropertyMapFromContext(runCtx);
  props->Store("stage", FolderBackupSessionStage::kTransfer);
  // The session is registered before the listings, as a run's would be. The device says
  // in_progress false for this folder and true for scanned, both contrary to what the agent knows,
  // so the checks show which side decides.
  Peer().RegisterSession(running, BackupSession{[] {}, props, 99});

  auto list = ListAfterRefresh();
  ASSERT_EQ(list.size(), 4u);
  // Oldest creation time first.
  EXPECT_EQ(list[0].ClientFolderPath, fresh);
  EXPECT_EQ(list[1].ClientFolderPath, gone);
  EXPECT_EQ(list[2].ClientFolderPath, scanned);
  EXPECT_EQ(list[3].ClientFolderPath, running);

  const FolderBackup& s = list[2];
  EXPECT_EQ(s.ClientFolderCount, 3);
  EXPECT_EQ(s.ClientFolderSize, 30);
  EXPECT_EQ(s.BackupFolderPath, "/dev/s");
  EXPECT_EQ(s.BackupFolderCount, 2);
  EXPECT_EQ(s.LastBackupSucceeded, true);
  EXPECT_EQ(s.LastBackupTime, 1700000000);
  EXPECT_EQ(s.KeepHistoryCopy, true);  // the local setting wins
  EXPECT_EQ(s.InProgress, false);      // no session here, whatever the device says
  EXPECT_EQ(s.Paused, false);
  EXPECT_EQ(s.LastCreatedTime, 300);
  EXPECT_FALSE(s.Session);

  const FolderBackup& f = list[0];
  EXPECT_EQ(f.ClientFolderCount, -1);
  EXPECT_EQ(f.ClientFolderSize, -1);
  EXPECT_EQ(f.BackupFolderPath, "/cfg/fresh");  // no device record: the configured destination
  EXPECT_FALSE(f.BackupFolderCount);
  EXPECT_EQ(f.Paused, true);

  const FolderBackup& g = list[1];
  // The -2 replaces the stored figures 5 and 50, because the folder's path could not be read.
  EXPECT_EQ(g.ClientFolderCount, -2);
  EXPECT_EQ(g.ClientFolderSize, -2);
  EXPECT_EQ(g.InProgress, false);

  std::string logged = Logged();
  EXPECT_NE(logged.find("no folder count found for folder " + fresh), std::string::npos);
  EXPECT_NE(logged.find("ERROR: folder path error: " + gone + " - stat " + gone + ": No such file or directory"),
            std::string::npos);
  EXPECT_NE(logged.find("no remote backup found for folder " + fresh), std::string::npos);

  // Only the scanned folder whose device figures differ is marked.
  EXPECT_TRUE(Peer().RemoteChangeMark(scanned));
  // These three have nothing to compare with the device: fresh and running have no scan figures,
  // and gone is not on disk. Having no device record is thus not enough for a mark.
  EXPECT_FALSE(Peer().RemoteChangeMark(fresh));
  EXPECT_FALSE(Peer().RemoteChangeMark(gone));
  EXPECT_FALSE(Peer().RemoteChangeMark(running));

  const FolderBackup& r = list[3];
  EXPECT_EQ(r.InProgress, true);  // the agent's session wins over the device's false
  ASSERT_TRUE(r.Session);
  EXPECT_EQ(r.Session->Stage, FolderBackupSessionStage::kTransfer);
  EXPECT_EQ(r.Session->RemainingCount, 12);
  EXPECT_EQ(r.Session->Speed, 1536.0f);
  EXPECT_EQ(r.BackupFolderPath, "/dev/r");
}

TEST_F(StatusTest, FirstMarkKeepsItsTimeAndAFolderWithoutDeviceRecordIsMarked) {
  std::string a = data_.Join("a");
  std::string b = data_.Join("b");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  Configure(a, "/cfg/a");
  Configure(b, "/cfg/b");
  // Both folders have scan figures, which a mark needs. a differs from its device record, 3 files
  // against 2, and b has no record at all.
  Peer().SetFolderStats(a, 3, 10);
  Peer().SetFolderStats(b, 3, 10);
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/d","backup_folder_count":2,"backup_folder_size":10}]})"));
  ListAfterRefresh();
  auto first = Peer().RemoteChangeMark(a);
  ASSERT_TRUE(first);
  EXPECT_TRUE(Peer().RemoteChangeMark(b));
  // Without moving the clock, a mark set anew by the later listings would have the same time, and
  // the comparison would prove nothing.
  AdvanceClock(5s);
  ListAfterRefresh();
  EXPECT_EQ(Peer().RemoteChangeMark(a), first);
}

TEST_F(StatusTest, TwoListingsAtOnceStartOneRefresh) {
  Configure(data_.path(), "/cfg");
  // The slow answer keeps the first refresh under way while the other listing comes in. Were it
  // over by then, the second listing could rightly start another, and the count would be 2.
  delayMs_ = 300;
  auto one = std::async(std::launch::async, [&] { return service_->GetBackups(); });
  auto two = std::async(std::launch::async, [&] { return service_->GetBackups(); });
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(two.get());
  WaitIdle();
  int gets = 0;
  for (const auto& r : device_.Requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 1);
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Goes on after the end of each match, so overlapping matches count once. The part must not be
  // empty: the search would then find the same place for ever.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(StatusTest, WhatARecordLacksIsSaidOnceUntilItHasItAgain) {
  const std::string a = data_.Join("a");
  const std::string b = data_.Join("b");
  for (const auto& p : {a, b}) std::filesystem::create_directories(p);
  Configure(a, "/cfg/a");
  Configure(b, "/cfg/b");
  // The line end belongs to the text searched for, so that a folder whose path merely begins with
  // a's is not counted.
  const std::string noRemote = "no remote backup found for folder " + a + "\n";
  const std::string noCount = "no folder count found for folder " + a + "\n";
  const std::string noSize = "no folder size found for folder " + a + "\n";
  // Each round lists twice, so the messages have six chances to appear and must appear once.
  for (int i = 0; i < 3; ++i) ListAfterRefresh();
  EXPECT_EQ(CountOf(Logged(), noRemote), 1u);
  EXPECT_EQ(CountOf(Logged(), noCount), 1u);
  EXPECT_EQ(CountOf(Logged(), noSize), 1u);
  EXPECT_EQ(CountOf(Logged(), "no remote backup found for folder " + b + "\n"), 1u) << "each folder for itself";

  // Both found, then lost again: said again, once.
  Peer().SetFolderStats(a, 1, 10);
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/dev/a"}]})"));
  // Listings have to see the record complete before it is lost again; that is what allows the
  // message a second time. The counts stay at 1 while nothing is lacking.
  for (int i = 0; i < 2; ++i) ListAfterRefresh();
  EXPECT_EQ(CountOf(Logged(), noRemote), 1u);
  SetList(Json(200, R"({"data":[]})"));
  Peer().ForgetFolderStats(a);
  for (int i = 0; i < 3; ++i) ListAfterRefresh();
  EXPECT_EQ(CountOf(Logged(), noRemote), 2u);
  EXPECT_EQ(CountOf(Logged(), noCount), 2u);
}

int DeviceGets(const testing::RecordingServer& device) {
  int gets = 0;
  // The comparison adds 1 for a GET and 0 for another method. The count covers the device's whole
  // life, so it runs on when a test rebuilds the service.
  for (const auto& r : device.Requests()) gets += r.method == "GET";
  return gets;
}

TEST_F(StatusTest, ListingsWithinTheIntervalShareOneRefreshThatBeginsWhenItIsOver) {
  const std::string a = data_.path();
  Configure(a, "/cfg");
  deviceRefreshInterval_ = 1h;
  Rebuild();
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/dev/first"}]})"));
  ASSERT_TRUE(service_->GetBackups());
  // The first refresh of a service does not wait for the interval. Its end is awaited before the
  // answer is changed, so that it surely brought /dev/first.
  ASSERT_TRUE(halvo::testing::Eventually([&] { return DeviceGets(device_) == 1 && !Peer().IsCallingRemoteBackups(); }));
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/dev/second"}]})"));
  // All fifty listings fall within the hour, so they must show the old record and make no request,
  // although the device has a new answer ready.
  for (int i = 0; i < 50; ++i) {
    auto list = service_->GetBackups();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].BackupFolderPath, "/dev/first");
  }
  EXPECT_EQ(DeviceGets(device_), 1);
  EXPECT_TRUE(Peer().IsCallingRemoteBackups()) << "the next refresh is due once the hour is over";
  // The service goes with that refresh still waiting: it does not wait out the hour.
  service_.reset();

  // The new service starts without the old one's records and asks at once, which is the second
  // GET. The third is the one that has to wait out the 50ms.
  deviceRefreshInterval_ = 50ms;
  Rebuild();
  ASSERT_TRUE(service_->GetBackups());
  ASSERT_TRUE(halvo::testing::Eventually([&] { return DeviceGets(device_) == 2 && !Peer().IsCallingRemoteBackups(); }));
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/dev/third"}]})"));
  ASSERT_TRUE(service_->GetBackups());
  // The refresh that listing asked for comes by itself, with no listing after it.
  ASSERT_TRUE(halvo::testing::Eventually([&] { return DeviceGets(device_) == 3 && !Peer().IsCallingRemoteBackups(); }));
  auto list = service_->GetBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].BackupFolderPath, "/dev/third");
}

TEST_F(StatusTest, ListingNeverWaitsForTheDevice) {
  Configure(data_.path(), "/cfg");
  // The bound below is shorter than this delay, so a listing that waited for the device could not
  // pass, while a slow machine still has 1.5 seconds.
  delayMs_ = 2000;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->GetBackups());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(StatusTest, RefreshKeepsRecordsOnNoDataAndFailuresAndClearsOnEmptyList) {
  std::string a = data_.path();
  Configure(a, "/cfg");
  SetList(Json(200, R"({"data":[{"client_folder_path":")" + a + R"(","backup_folder_path":"/dev/a"}]})"));
  EXPECT_EQ(ListAfterRefresh().at(0).BackupFolderPath, "/dev/a");
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string wantPath;
    std::string wantLog;
  };
  // The order matters. The first three must leave /dev/a from the listing above in place, and the
  // empty list clears it, so it has to come last; the configured destination /cfg then shows.
  const Case kCases[] = {
      {"no data", Json(200, "{}"), "/dev/a", "INFO:  no backups found for device dev-hash"},
      {"error status", Json(503, R"({"message":"busy"})"), "/dev/a", "ERROR: 503 Service Unavailable - busy"},
      {"garbage", Json(200, R"({"data":"nope"})"), "/dev/a", "ERROR: could not get remote backups: "},
      {"empty list", Json(200, R"({"data":[]})"), "/cfg", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetList(c.answer);
    EXPECT_EQ(ListAfterRefresh().at(0).BackupFolderPath, c.wantPath);
    if (!c.wantLog.empty()) {
      EXPECT_NE(Logged().find(c.wantLog), std::string::npos) << Logged();
    }
  }
}

TEST_F(StatusTest, TheAgentsOwnOutcomeWinsOverAnOlderDeviceRecordAndAFailedRunSaysWhy) {
  std::atomic<int64_t> wall{1'700'000'100};
  // The clock is set before Rebuild, so the service is made with it. It reads wall at each call,
  // and a test can later move the time by changing wall alone.
  wallClock_ = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); };
  Rebuild();
  std::string folder = data_.Join("docs");
  std::filesystem::create_directories(folder);
  Configure(folder, "/cfg/docs");
  // The succeeded text goes into the JSON unquoted, so it has to be a JSON literal such as true.
  auto deviceSays = [&](const char* succeeded, int64_t at) {
    SetList(Json(200, R"({"data":[{"client_folder_path":")" + folder + R"(","backup_folder_path":"/dev/d",
        "last_backup_succeeded":)" + succeeded + R"(,"last_backup_time":)" + std::to_string(at) + "}]}"));
  };
  deviceSays("true", 1'700'000'000);

  // The run failed and its report never reached the device.
  Peer().ListingRunStarted(folder);
  Peer().ListingRunEnded(folder, "Ab12", Error("error when trying to update folder backup status: connection refused"));
  auto list = ListAfterRefresh();
  ASSERT_EQ(list.size(), 1u);
  // The agent's run ended at 1'700'000'100, 100 seconds after the device's record, so the failure
  // is shown and not the device's success. The folder is behind from that same time.
  EXPECT_EQ(list[0].LastBackupSucceeded, false);
  EXPECT_EQ(list[0].LastBackupTime, 1'700'000'100);
  EXPECT_EQ(list[0].BehindSince, 1'700'000'100);
  // The device's older success does not count here: the agent has not seen a run of this folder
  // succeed yet.
  EXPECT_FALSE(list[0].LastSuccessTime);
  auto errors = service_->LastRunErrors(folder);
  EXPECT_EQ(errors.CID, "Ab12");
  EXPECT_EQ(errors.Succeeded, false);
  EXPECT_EQ(errors.RunError, "error when trying to update folder backup status: connection refused");

  // A device record newer than the agent's run (another client's report, a
  // clock ahead) is shown as it is.
  deviceSays("true", 1'700'000'200);
  list = ListAfterRefresh();
  EXPECT_EQ(list[0].LastBackupSucceeded, true);
  EXPECT_EQ(list[0].LastBackupTime, 1'700'000'200);

  // A success covers what came before it.
  wall += 300;
  Peer().ListingRunStarted(folder);
  Peer().ListingRunEnded(folder, "Cd34", Ok());
  list = ListAfterRefresh();
  EXPECT_EQ(list[0].LastBackupSucceeded, true);
  EXPECT_EQ(list[0].LastBackupTime, 1'700'000'400);
  EXPECT_EQ(list[0].LastSuccessTime, 1'700'000'400);
  EXPECT_FALSE(list[0].BehindSince);
  // The success also removes the error text the failed run left behind.
  EXPECT_FALSE(service_->LastRunErrors(folder).RunError);
}

TEST_F(StatusTest, AFolderBehindForADayIsNamedOnceAndAgainEverySixHoursWhileItStaysBehind) {
  std::atomic<int64_t> wall{1'700'000'000};
  wallClock_ = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); };
  Rebuild();
  std::string folder = data_.Join("docs");
  Configure(folder, "/cfg/docs");
  // The wall clock stands at 1'700'000'000 here, which becomes the start from which the steps'
  // hours are counted.
  Peer().SetClientChangeMark(folder, Now());  // a change: behind from now
  // Counts the warnings in the whole log so far, so the expected numbers are running totals and
  // the steps have to go forward in time.
  auto warnings = [&] {
    std::string all = Logged();
    size_t n = 0;
    for (size_t at = all.find("ERROR: folder " + folder + " has been behind for "); at != std::string::npos;
         at = all.find("ERROR: folder " + folder + " has been behind for ", at + 1)) {
      ++n;
    }
    return n;
  };
  const int64_t hour = 3600;
  struct Step {
    int64_t at;  // hours after the change
    size_t warned;
  };
  // The first warning comes at 24 hours and the next ones six hours after the last: 30 and 36. The
  // steps at 23, 29 and 35 lie one hour before each limit, and 25 shows that a second check soon
  // after a warning stays silent.
  for (const Step& step : {Step{23, 0}, Step{24, 1}, Step{25, 1}, Step{29, 1}, Step{30, 2}, Step{35, 2}, Step{36, 3}}) {
    SCOPED_TRACE(step.at);
    wall = 1'700'000'000 + step.at * hour;
    service_->WarnLongBehind();
    EXPECT_EQ(warnings(), step.warned);
  }
  EXPECT_NE(Logged().find("ERROR: folder " + folder + " has been behind for 36 hours (since "), std::string::npos)
      << Logged();

  // Covered by a successful run: no more warnings.
  Peer().ListingRunStarted(folder);
  Peer().ListingRunEnded(folder, "Ab12", Ok());
  // The clock goes from hour 36 to hour 84, long past the next six hours, so only the successful
  // run can explain why the total stays at 3.
  wall += 48 * hour;
  service_->WarnLongBehind();
  EXPECT_EQ(warnings(), 3u);
}

TEST(StatusBuildersTest, SessionValuesAreTakenOnlyInTheirForms) {
  testing::LogCapture log;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, PropertyValue>> entries;
    std::optional<FolderBackupSessionStage> stage;
    std::optional<int64_t> remaining;
    std::optional<float> speed;
    std::string wantLog;
  };
  // The stage counts only as the enum value; as text it is left out without a message. The numbers
  // come as text: one that cannot be parsed is left out and logged, while a negative one is
  // readable and is passed on as it is.
  const Case kCases[] = {
      {"all readable",
       {{"stage", FolderBackupSessionStage::kScan}, {"remaining_count", std::string("12")}, {"speed", std::string("1536.000000")}},
       FolderBackupSessionStage::kScan, 12, 1536.0f, ""},
      {"stage as plain text", {{"stage", std::string("scan")}}, std::nullopt, std::nullopt, std::nullopt, ""},
      {"bad count", {{"remaining_count", std::string("abc")}}, std::nullopt, std::nullopt, std::nullopt,
       "ERROR: error parsing remaining count abc: "},
      {"bad speed", {{"speed", std::string("fast")}}, std::nullopt, std::nullopt, std::nullopt,
       "ERROR: error parsing transfer speed fast: "},
      {"negative count", {{"remaining_count", std::string("-3")}}, std::nullopt, -3, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BackupSession session;
    session.eventPropertyMap = std::make_shared<PropertyMap>();
    for (const auto& [k, v] : c.entries) session.eventPropertyMap->Store(k, v);
    auto record = BuildBackupProperties({WithBackupSession(session)});
    ASSERT_TRUE(record);
    // The session member is there even if none of its values could be taken: the run is known,
    // only its details are not.
    ASSERT_TRUE(record->Session);
    EXPECT_EQ(record->Session->Stage, c.stage);
    EXPECT_EQ(record->Session->RemainingCount, c.remaining);
    EXPECT_EQ(record->Session->Speed, c.speed);
    if (!c.wantLog.empty()) {
      EXPECT_NE(log.Err().find(c.wantLog), std::string::npos) << log.Err();
    }
  }
  // No run, no session member.
  auto none = BuildBackupProperties({WithBackupSession(BackupSession{})});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Session);
}

// The bytes left come from the run's progress, only while it transfers; the
// session's other members are unchanged by it.
TEST(StatusBuildersTest, SessionCarriesRemainingSizeOnlyDuringTheTransfer) {
  BackupSession session;
  session.eventPropertyMap = std::make_shared<PropertyMap>();
  session.eventPropertyMap->Store("remaining_count", std::string("2"));
  session.progress = std::make_shared<RunProgress>();
  // Builds a new record at each call, so it shows the progress of that moment, and checks each
  // time that the remaining count still comes from the property map.
  auto remainingSize = [&] {
    auto record = BuildBackupProperties({WithBackupSession(session)});
    EXPECT_TRUE(record && record->Session);
    EXPECT_EQ(record->Session->RemainingCount, 2);
    return record->Session->RemainingSize;
  };
  // A progress object alone is not enough: before StartTransfer there is no size to show, which is
  // not the same as 0 bytes left.
  EXPECT_EQ(remainingSize(), std::nullopt);
  session.progress->StartTransfer(3000);
  session.progress->Uploaded(1000);
  // 3000 bytes to send less 1000 uploaded. EndTransfer below takes the value away again, although
  // 2000 bytes were still open.
  EXPECT_EQ(remainingSize(), 2000);
  session.progress->EndTransfer();
  EXPECT_EQ(remainingSize(), std::nullopt);
}

TEST(StatusBuildersTest, BuildersApplyInOrderAndStopAtTheFirstError) {
  int calls = 0;
  FolderBackupBuilder failing = [&](std::optional<FolderBackup>) -> Result<FolderBackup> { return Error("broken"); };
  // A builder gets the record made so far and returns the next one. The first in the row gets
  // none, so it has to begin with an empty record.
  FolderBackupBuilder counting = [&](std::optional<FolderBackup> b) -> Result<FolderBackup> {
    ++calls;
    return b ? *b : FolderBackup{};
  };
  auto r = BuildBackupProperties({counting, failing, counting});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broken");
  // The builder before the failing one ran and the one after it did not. Had the row gone on after
  // the error, this would be 2.
  EXPECT_EQ(calls, 1);

  FolderBackup base;
  base.ClientFolderPath = "/x";
  proxy::FolderBackup device;
  device.BackupFolderPath = "/dev";
  device.KeepHistoryCopy = false;
  // The settings come after the device's record, so their KeepHistoryCopy true replaces its false.
  // Their destination /cfg does not replace /dev: it is used only where no device record has given
  // one.
  auto built = BuildBackupProperties({WithExistingBackup(base), WithRemoteBackup(device),
                                      WithBackupSettings(BackupSettings{"/cfg", 9, true, true})});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->ClientFolderPath, "/x");
  EXPECT_EQ(built->BackupFolderPath, "/dev");
  EXPECT_EQ(built->KeepHistoryCopy, true);
  EXPECT_EQ(built->Paused, true);
  EXPECT_EQ(built->LastCreatedTime, 9);
}

}  // namespace
}  // namespace halvo
