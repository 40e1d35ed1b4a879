#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "agent/events/catalogue.h"
#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

// The device answers every run with an empty transfer list, so runs are
// quick; each run shows up as one preparation request.
class TriggersTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // The handler uses no test state, so it needs no lock.
    device_.SetRoute([](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method == "POST" && r.path == "/v2/files/backup/client-1") {
        return Json(200, R"({"data":{"backup_folder_path":"/dev","client_folder_path":"x"}})");
      }
      if (r.method == "PUT") return Json(200, R"({"data":{}})");
      if (r.method == "POST" && r.path == "/v2/files/client/client-1/heartbeat") return Json(200, "{}");
      return std::nullopt;
    });
  }

  // Writing a file into the folder also creates it, so a run has something to read. The folder is
  // not a backup yet: the test still has to call Configure.
  std::string Folder(const std::string& name) {
    std::string p = data_.Join(name);
    data_.WriteFile(name + "/file.txt", "content");
    return p;
  }

  // The "triggered_by" of each run's begin event, in order.
  std::vector<std::string> Reasons() const {
    std::vector<std::string> out;
    // The event is copied because operator[] may insert and so cannot be used on a const one.
    for (auto e : events_->Named("client:run_backup_begin")) out.push_back(e.properties["triggered_by"]);
    return out;
  }
  std::vector<std::string> RunFolders() const {
    std::vector<std::string> out;
    for (auto e : events_->Named("client:run_backup_begin")) out.push_back(e.properties["client_folder_path"]);
    return out;
  }
};

TEST_F(TriggersTest, ChangeMarksRunOnlyAfterTheIntervalHasStrictlyPassed) {
  std::string a = Folder("a");
  Configure(a, "/cfg/a");
  Context ctx = Context::Background();
  // Each event moves the mark forward. The last one comes at 2.7 s, and the loop leaves the clock
  // at 3.0 s.
  for (int i = 0; i < 10; ++i) {
    service_->HandleFSNotifyEvent(a + "/file" + std::to_string(i));
    AdvanceClock(300ms);
  }
  // The last event moved the mark: exactly the interval since it is not enough.
  AdvanceClock(10s - 300ms);
  // The clock now stands at 12.7 s, exactly 10 s after the last event at 2.7 s, which must not
  // start a run yet.
  service_->CheckChangeMarks(ctx, 10s);
  EXPECT_TRUE(Reasons().empty());
  EXPECT_TRUE(Peer().HasClientChangeMark(a));
  AdvanceClock(1ms);
  service_->CheckChangeMarks(ctx, 10s);
  // The run begins within CheckChangeMarks itself, so its event can be read right after the call.
  EXPECT_EQ(Reasons(), std::vector<std::string>{"client-side file change"});
  EXPECT_FALSE(Peer().HasClientChangeMark(a));
  // The mark is used up: no second run without a new change.
  AdvanceClock(20s);
  service_->CheckChangeMarks(ctx, 10s);
  EXPECT_EQ(Reasons().size(), 1u);
}

// A poller finds a change late and tells when it happened: the quiet period
// counts from then, and a change told late never moves the mark back.
TEST_F(TriggersTest, AChangeFoundLateCountsFromWhenItHappened) {
  std::string a = Folder("a");
  Configure(a, "/cfg/a");
  Context ctx = Context::Background();
  AdvanceClock(100s);
  service_->HandleFSNotifyEvent(a + "/late", Now() - 4s);
  service_->HandleFSNotifyEvent(a + "/older", Now() - 5s);
  AdvanceClock(6s);
  service_->CheckChangeMarks(ctx, 10s);
  EXPECT_TRUE(Reasons().empty()) << "exactly the interval since the change is not enough";
  AdvanceClock(1ms);
  service_->CheckChangeMarks(ctx, 10s);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"client-side file change"});
  // A time after now (another clock's) is taken as now.
  service_->HandleFSNotifyEvent(a + "/f", Now() + 30s);
  AdvanceClock(10s + 1ms);
  service_->CheckChangeMarks(ctx, 10s);
  EXPECT_EQ(Reasons().size(), 2u);
}

// Two rules compete: a run starts when more than 10 s have passed since the last change, or when
// the oldest unhandled change is 60 s old. A burst that ends at 40 s runs at the 51 s check, the
// first that is over 10 s later. One that ends at 56 s would wait until 67 s, so the 60 s rule
// gets there first.
TEST_F(TriggersTest, FolderThatNeverGoesQuietRunsOnceItsOldestChangeIs60sOld) {
  struct Case {
    const char* name;
    int seconds;
    std::function<bool(int)> changeAt;
    std::vector<int> wantRuns;
  };
  const Case kCases[] = {
      // Appended every 2 s: a run 60 s after the first change, and one every
      // 60 s after the first change that the run left unhandled.
      {"log written every 2 s", 190, [](int s) { return s % 2 == 0; }, {60, 120, 180}},
      // A burst that ends runs 10 to 11 s after its last change, as always...
      {"burst of 40 s", 120, [](int s) { return s <= 40 && s % 2 == 0; }, {51}},
      {"burst of 48 s", 120, [](int s) { return s <= 48 && s % 3 == 0; }, {59}},
      // ...unless its oldest change is 60 s old first: still one run.
      {"burst of 56 s", 120, [](int s) { return s <= 56 && s % 2 == 0; }, {60}},
      {"one change a minute", 125, [](int s) { return s % 60 == 0; }, {11, 71}},
  };
  // With one change a minute, the changes at 0 and 60 run at 11 and 71. The one at 120 would run
  // at 131, after the last check at 126, so it is not in the list.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // c refers into kCases, so the subtraction gives its index. Each case needs its own folder
    // because marks left by earlier cases stay in the service.
    std::string name = "f" + std::to_string(&c - kCases);
    std::string folder = Folder(name);
    Configure(folder, "/cfg/" + name);
    // Runs of this folder only: the folder of the case before may still
    // have its last change to handle.
    auto runsOfFolder = [&] {
      auto all = RunFolders();
      return static_cast<size_t>(std::count(all.begin(), all.end(), folder));
    };
    std::vector<int> runs;
    // The change happens at second s and the check at s + 1, so the recorded numbers are seconds
    // since the case began. For the log, the run at 60 comes before the change at 60, which then
    // becomes the oldest one for the run at 120.
    for (int s = 0; s <= c.seconds; ++s) {
      if (c.changeAt(s)) service_->HandleFSNotifyEvent(folder + "/log.txt");
      AdvanceClock(1s);
      size_t before = runsOfFolder();
      service_->CheckChangeMarks(Context::Background(), 10s);
      if (runsOfFolder() > before) runs.push_back(s + 1);
    }
    EXPECT_EQ(runs, c.wantRuns);
    for (const auto& r : Reasons()) EXPECT_EQ(r, "client-side file change");
  }
}

TEST_F(TriggersTest, DeviceSideMarksRunWithTheirReason) {
  std::string a = Folder("a");
  Configure(a, "/cfg/a");
  // Sets the mark directly, in place of a refresh that finds a difference. The reason of the run
  // depends on which kind of mark it came from.
  Peer().SetRemoteChangeMark(a, Now());
  AdvanceClock(11s);
  service_->CheckChangeMarks(Context::Background(), 10s);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"server-side file change"});
}

// One folder is configured but paused, the other has a mark but no settings. Neither may run,
// though both marks are older than the interval.
TEST_F(TriggersTest, PausedAndRemovedFoldersAreNotRun) {
  std::string paused = Folder("paused");
  Configure(paused, "/cfg/p", true);
  std::string removed = data_.Join("removed");
  Peer().SetRemoteChangeMark(paused, Now());
  Peer().SetClientChangeMark(paused, Now());
  Peer().SetRemoteChangeMark(removed, Now());
  AdvanceClock(11s);
  service_->CheckChangeMarks(Context::Background(), 10s);
  EXPECT_TRUE(Reasons().empty());
  // A paused folder's marks are dropped by the check and not kept for later.
  EXPECT_FALSE(Peer().RemoteChangeMark(paused));
  EXPECT_FALSE(Peer().HasClientChangeMark(paused));
  EXPECT_NE(Logged().find("INFO:  no backup settings found for folder " + removed), std::string::npos);
}

// A path belongs to the folder it equals or continues after a "/"; of
// nested folders the deepest takes it. A folder that is only a text prefix
// of the path ("tree" of "tree2/...") does not.
TEST_F(TriggersTest, EventsMatchTheDeepestFolderThatHoldsThePath) {
  const std::string tree = data_.Join("x/tree");
  const std::string tree2 = data_.Join("x/tree2");
  const std::string inner = data_.Join("x/tree/inner");
  for (const auto& folder : {tree, tree2, inner}) Configure(folder, "/cfg");
  struct Case {
    std::string path;
    std::string folder;  // "" for none
  };
  const Case kCases[] = {
      {tree + "/a.txt", tree},
      {tree, tree},
      {tree2 + "/a.txt", tree2},
      {tree2, tree2},
      {tree + "2x/a.txt", ""},
      {inner + "/deep/a.txt", inner},
      {inner, inner},
      {inner + "er/a.txt", tree},
      {data_.Join("x"), ""},
      {"/elsewhere", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(service_->matchClientFolderPath(c.path), c.folder);
    for (const auto& folder : {tree, tree2, inner}) ASSERT_TRUE(service_->StopBackup(folder, true));
    service_->HandleFSNotifyEvent(c.path);
    for (const auto& folder : {tree, tree2, inner}) {
      EXPECT_EQ(Peer().HasClientChangeMark(folder), folder == c.folder) << folder;
    }
  }
  EXPECT_NE(Logged().find("INFO:  no client folder path found for given path " + tree + "2x/a.txt"),
            std::string::npos);
}

TEST_F(TriggersTest, TheRootFolderHoldsEveryAbsolutePath) {
  Configure("/", "/cfg");
  EXPECT_EQ(service_->matchClientFolderPath("/etc/hosts"), "/");
  EXPECT_EQ(service_->matchClientFolderPath("/"), "/");
  EXPECT_EQ(service_->matchClientFolderPath("relative"), "");
}

TEST_F(TriggersTest, ChangesToWhatTheFolderLeavesOutMarkNothing) {
  std::string docs = data_.Join("Docs");
  Configure(docs, "/cfg");
  data_.WriteFile("Docs/.halvoignore", "node_modules/\n*.tmp\n.*\n");
  data_.WriteFile("Docs/node_modules/lib/a.js", "js");
  data_.WriteFile("Docs/target/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  data_.WriteFile("Docs/sub/.halvoignore", "*.bak\n/out/\n");
  data_.WriteFile("Docs/sub/out/x", "x");
  struct Case {
    std::string path;
    bool marked;
  };
  const Case kCases[] = {
      {docs + "/node_modules/lib/a.js", false},
      {docs + "/node_modules", false},
      {docs + "/x.tmp", false},
      {docs + "/target/out.bin", false},
      {docs + "/.swap", false},
      {docs + "/a.txt", true},
      {docs + "/.halvoignore", true},  // new rules: the next run must apply them
      {docs + "/sub/x.bak", false},      // the deeper file's rules
      {docs + "/sub/deep/y.bak", false},
      {docs + "/sub/out/x", false},      // anchored at the deeper file's directory
      {docs + "/out/x", true},
      {docs + "/x.bak", true},           // not above the file that says so
      {docs + "/sub/.halvoignore", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(service_->StopBackup(docs, true));  // clears the mark
    service_->HandleFSNotifyEvent(c.path);
    EXPECT_EQ(Peer().HasClientChangeMark(docs), c.marked);
  }
}

TEST_F(TriggersTest, ChangesInTheAgentsOwnFoldersAndUnderNamesThatAreNotUTF8MarkNothing) {
  std::string docs = data_.Join("Docs");
  settings_.LogFolder = docs + "/logs";
  settings_.ConfigFolder = docs + "/.config/agent";
  // The service gets its settings when it is built, so the two folders have to be set before this
  // call.
  Rebuild();
  Configure(docs, "/cfg");
  data_.WriteFile("Docs/logs/out.log", "a line");
  data_.WriteFile("Docs/dir\xff/a.txt", "a");
  struct Case {
    std::string path;
    bool marked;
  };
  // The agent's own folders are matched by whole names, so "logs.txt" beside "logs" and
  // "other.conf" beside "agent" still count. When adding bytes with \x, mind that the escape takes
  // in every hex digit that follows: "\xfename" works only because n is not one.
  const Case kCases[] = {
      {docs + "/logs/out.log", false},
      {docs + "/logs", false},
      {docs + "/.config/agent/api-key", false},
      {docs + "/.config/agent/hash-cache/0123", false},
      {docs + "/bad\xff\xfename", false},
      {docs + "/dir\xff/a.txt", false},
      {docs + "/.config/other.conf", true},
      {docs + "/logs.txt", true},
      {docs + "/r\xc3\xa9sum\xc3\xa9.txt", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(service_->StopBackup(docs, true));  // clears the mark
    service_->HandleFSNotifyEvent(c.path);
    EXPECT_EQ(Peer().HasClientChangeMark(docs), c.marked);
  }
}

TEST_F(TriggersTest, StartRunsUnpausedFoldersThenChecksMarks) {
  std::string a = Folder("a");
  std::string b = Folder("b");
  std::string c = Folder("c");
  Configure(a, "/cfg/a");
  Configure(b, "/cfg/b");
  Configure(c, "/cfg/c", true);
  Context ctx = Context::Background();
  std::thread loop([&] { service_->Start(ctx, 10s); });
  // Waits for both runs to end, so that the begin events read below are complete.
  halvo::testing::Eventually([&] { return events_->Named("client:run_backup_end").size() >= 2; });
  auto folders = RunFolders();
  // The order of the start-up runs is not part of this test, so it is taken out before comparing.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{a, b}));
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"startup", "startup"}));
  // The periodic checks follow.
  service_->HandleFSNotifyEvent(a + "/new");
  // Makes the new mark 11 s old, past the 10 s interval, so that the loop's next check starts a
  // run.
  AdvanceClock(11s);
  halvo::testing::Eventually([&] { return Reasons().size() >= 3; });
  // Start returns only after the context is cancelled; without this the join would wait for good.
  ctx.Cancel();
  loop.join();
  // Counted again after the join, when the loop can add no more runs, so that an extra one would
  // be noticed.
  ASSERT_EQ(Reasons().size(), 3u);
  EXPECT_EQ(Reasons()[2], "client-side file change");
}

// The agent takes the start-up folders before its API listens: a folder
// added after that, before the loop begins, gets no start-up run of its own.
TEST_F(TriggersTest, StartupRunsAreForTheFoldersTakenBeforehand) {
  std::string a = Folder("a");
  std::string b = Folder("b");
  Configure(a, "/cfg/a");
  // The list is fixed by this call, so it has to come before b is configured.
  service_->TakeStartupFolders();
  Configure(b, "/cfg/b");
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { service_->Start(ctx, 10s); });
  halvo::testing::Eventually([&] { return events_->Named("client:run_backup_end").size() >= 1; });
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(RunFolders(), (std::vector<std::string>{a}));
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"startup"}));
}

TEST_F(TriggersTest, WithoutADeviceTableStartStillChecksMarks) {
  Context ctx = Context::Background();
  std::thread loop([&] { service_->Start(ctx, 10s); });
  // The message shows that the start-up step has already looked for folders. Configuring a any
  // earlier could give it a "startup" run instead of the one expected below.
  ASSERT_TRUE(halvo::testing::Eventually([&] { return Logged().find("the deviceID is not found at client side") != std::string::npos; }));
  // A folder added after the start, then changed.
  std::string a = Folder("a");
  Configure(a, "/cfg/a");
  service_->HandleFSNotifyEvent(a + "/x");
  AdvanceClock(11s);
  halvo::testing::Eventually([&] { return !Reasons().empty(); });
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(Reasons(), std::vector<std::string>{"client-side file change"});
  EXPECT_NE(Logged().find("the deviceID is not found at client side: dev-hash"), std::string::npos);
}

TEST_F(TriggersTest, LostEventsMarkEveryWatchedFolder) {
  std::string a = Folder("a");
  std::string p = Folder("p");
  Configure(a, "/cfg/a");
  Configure(p, "/cfg/p", true);
  // For when events were lost and nobody knows which folder changed. The paused folder is not
  // watched, so it gets no mark.
  service_->MarkAllWatchedFolders();
  EXPECT_TRUE(Peer().HasClientChangeMark(a));
  EXPECT_FALSE(Peer().HasClientChangeMark(p));
}

TEST_F(TriggersTest, StopForgetsTheFolderOnlyWithoutKeep) {
  std::string a = data_.Join("a");
  Configure(a, "/cfg/a");
  Peer().SetFolderStats(a, 4, 40);
  Peer().SetClientChangeMark(a, Now());
  ASSERT_TRUE(service_->StopBackup(a + "/", true));
  EXPECT_FALSE(Peer().HasClientChangeMark(a));
  EXPECT_EQ(Peer().FolderCount(a), 4);
  EXPECT_TRUE(configStore_->FolderSettings(testing::kDevice, a));
  ASSERT_TRUE(service_->StopBackup(a, false));
  EXPECT_FALSE(Peer().FolderCount(a));
  EXPECT_FALSE(Peer().FolderSize(a));
  EXPECT_FALSE(configStore_->FolderSettings(testing::kDevice, a));
  EXPECT_EQ(Logged().find("stopping backup in progress"), std::string::npos);
}

// Kept apart from TriggersTest so that its tests do not start with the route for runs.
class HeartbeatTest : public testing::BackupFixture {};

// An error reads as status, reason and text, joined by " - ". The text is the "message" member if
// the JSON has one, otherwise the body as it came, so "{}" appears literally and an empty body
// leaves nothing after the dash. With status 200 the content of the body does not matter.
TEST_F(HeartbeatTest, AnswersBecomeTheDocumentedErrors) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string want;  // empty: accepted
  };
  const Case kCases[] = {
      {"accepted", Json(200, R"({"anything":1})"), ""},
      {"unauthorized json", Json(401, R"({"message":"unauthorized"})"), "401 Unauthorized - unauthorized"},
      {"empty 500", CannedAnswer{500, "text/plain", ""}, "500 Internal Server Error - "},
      {"json without message", Json(502, "{}"), "502 Bad Gateway - {}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    device_.SetRoute([&](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method == "POST" && r.path == "/v2/files/client/client-1/heartbeat") return c.answer;
      return std::nullopt;
    });
    auto r = service_->PostHeartBeat(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(HeartbeatTest, TokenChangesReachTheNextBeat) {
  device_.SetRoute([](const RecordedRequest&) -> std::optional<CannedAnswer> { return Json(200, "{}"); });
  ASSERT_TRUE(service_->PostHeartBeat(Context::Background()));
  service_->UpdateAuthentication("tok-1");
  ASSERT_TRUE(service_->PostHeartBeat(Context::Background()));
  service_->UpdateAuthentication("");
  ASSERT_TRUE(service_->PostHeartBeat(Context::Background()));
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "tok-1");
  EXPECT_EQ(reqs[2].headers.count("Authorization"), 0u);
}

TEST_F(HeartbeatTest, UnreachableDeviceIsLoggedEveryBeat) {
  // Points at a local port where normally nothing listens, so that the post itself fails and no
  // status comes back.
  auto client = proxy::NewClientWithResponses("http://127.0.0.1:1/v2/files");
  ASSERT_TRUE(client);
  BackupService::Options o;
  o.deviceID = testing::kDevice;
  o.proxyClient = std::shared_ptr<proxy::ClientWithResponsesInterface>(std::move(*client));
  o.settings = settings_;
  // A second service, since the fixture's own is tied to a device that answers. The options are
  // moved into it and must not be used afterwards.
  BackupService offline(std::move(o));
  Context ctx = Context::Background();
  // RunHeartbeat blocks until its context is cancelled, so it gets its own thread; the short
  // interval brings the first failure quickly.
  std::thread beat([&] { offline.RunHeartbeat(ctx, 20ms); });
  halvo::testing::Eventually([&] { return Logged().find("Could not post heartbeat") != std::string::npos; });
  ctx.Cancel();
  // The thread holds references to offline and ctx, so it has to end before they go out of scope.
  beat.join();
  EXPECT_NE(Logged().find("ERROR: Could not post heartbeat: "), std::string::npos);
}

}  // namespace
}  // namespace halvo
