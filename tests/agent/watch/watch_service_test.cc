/*
 * Tests the watch service through its log lines, the watched set and the events it hands on, first
 * on the system's real notifier and then on a fake one that can be told to fail. UpdateWatchList
 * runs directly on the test thread, while Start and KeepRefreshingWatchList run as tasks on
 * threads of their own. Such a test makes its changes, waits for the last effect it expects, then
 * cancels the context and joins the thread before it compares the log, so that the lines are
 * complete. A task ended by its context logs that as an error line, which the expectations
 * include.
 */
#include "agent/watch/watch_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/ignore/folder_rules.h"
#include "fakes/fake_notifier.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "touch.h"

namespace halvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Eventually;
using testing::FakeNotifier;
using testing::LogCapture;
using testing::RunWithoutFilePrivileges;
using testing::TempDir;

// Log lines without their date and time header.
std::vector<std::string> Lines(const std::string& text) {
  static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    // Each log line must carry the header; one without it fails the test but is still kept whole,
    // since the length of an empty match is 0.
    EXPECT_TRUE(std::regex_search(line, m, kHeader)) << line;
    lines.push_back(line.substr(m.length(0)));
    start = end + 1;
  }
  return lines;
}


TEST(NormalizeTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A last element of exactly three dots is dropped, with or without a slash after it, and what
  // remains is cleaned: "/x/y/.../" gives "/x/y" and "/..." gives "/". Three dots in the middle of
  // a path or at the end of a name stay. When nothing is left the result is ".", as for an empty
  // path.
  const Case kCases[] = {
      {"/x/y/", "/x/y"}, {"/x/y/...", "/x/y"}, {"/x/y/.../", "/x/y"}, {"/x/y/..", "/x"}, {"/", "/"},
      {"", "."},         {"/...", "/"},        {"...", "."},          {"x/...", "x"},   {"/x//y/./z", "/x/y/z"},
      {"/x/y...", "/x/y..."}, {"/x/.../y", "/x/.../y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.want);
  }
}

// A configured folder x with subdirectories a and a/b, watched by the real
// notifier of this system.
class WatchServiceTest : public ::testing::Test {
 protected:
  // No task is started here, so the watched set changes only when a test calls UpdateWatchList or
  // starts a task itself.
  void SetUp() override {
    fs::create_directories(X("a/b"));
    auto s = FSNotifyService::NewFSNotifyService();
    ASSERT_TRUE(s) << s.error().text();
    service_ = std::move(*s);
  }
  std::string X(const std::string& rel = "") const { return rel.empty() ? dir_.Join("x") : dir_.Join("x/" + rel); }
  std::vector<std::string> Watched() { return service_->Watcher().WatchList(); }
  std::vector<std::string> InfoLines() const { return Lines(log_.Out()); }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<FSNotifyService> service_;
};

TEST_F(WatchServiceTest, FirstUpdateWatchesTheFolderAndEveryDirectoryBelow) {
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_THAT(Watched(), ElementsAre(X(), X("a"), X("a/b")));
  EXPECT_THAT(InfoLines(), ElementsAre("INFO:  Updated watch list: 0 paths removed, 3 paths added"));
  EXPECT_EQ(log_.Err(), "");
}

// The whole log text is compared, so even a summary line with zero counts would fail the test.
TEST_F(WatchServiceTest, UpdateThatChangesNothingIsSilent) {
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  std::string before = log_.Out();
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_EQ(log_.Out(), before);
  EXPECT_EQ(log_.Err(), "");
}

// The rules are loaded from the folder again at a refresh, so editing .halvoignore is enough. At
// first x, a and a/b are watched. The new file leaves out a, which removes 2 paths, and no longer
// node_modules, which adds that directory, lib and deep: 3 paths. target stays out both times
// through its tag file.
TEST_F(WatchServiceTest, LeftOutDirectoriesAreNotWatchedAndNewRulesApplyAtTheNextRefresh) {
  fs::create_directories(X("node_modules/lib/deep"));
  fs::create_directories(X("target/debug"));
  std::ofstream(X("target/CACHEDIR.TAG")) << "Signature: 8a477f597d28d172789f06886806bc55";
  // The temporary stream closes at the end of the statement, so the rules are on disk before the
  // update reads them.
  std::ofstream(X(".halvoignore")) << "node_modules/\n";
  service_->SetLeftOutRules([](const std::string& folder) -> std::shared_ptr<const WalkFilter> {
    return ignore::FolderRules::Load(folder);
  });
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_THAT(Watched(), ElementsAre(X(), X("a"), X("a/b")));

  std::ofstream(X(".halvoignore")) << "a/\n";
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_THAT(Watched(), ElementsAre(X(), X("node_modules"), X("node_modules/lib"), X("node_modules/lib/deep")));
  EXPECT_EQ(InfoLines().back(), "INFO:  Updated watch list: 2 paths removed, 3 paths added");
}

// The 3 removed paths are x, a and a/b. A listed folder that does not exist neither fails the
// update nor counts as added.
TEST_F(WatchServiceTest, DroppedFolderIsUnwatched) {
  fs::create_directory(dir_.Join("other"));
  ASSERT_TRUE(service_->UpdateWatchList({X(), dir_.Join("other")}));
  ASSERT_TRUE(service_->UpdateWatchList({dir_.Join("other"), dir_.Join("missing")}));
  EXPECT_THAT(Watched(), ElementsAre(dir_.Join("other")));
  EXPECT_EQ(InfoLines().back(), "INFO:  Updated watch list: 3 paths removed, 0 paths added");
}

// Both spellings name one folder, so the second update finds nothing to add and logs nothing.
TEST_F(WatchServiceTest, FolderWithTrailingSeparatorIsWatchedOnce) {
  ASSERT_TRUE(service_->UpdateWatchList({X() + "/"}));
  ASSERT_TRUE(service_->UpdateWatchList({X() + "/", X()}));
  EXPECT_THAT(Watched(), ElementsAre(X(), X("a"), X("a/b")));
  EXPECT_THAT(InfoLines(), ElementsAre("INFO:  Updated watch list: 0 paths removed, 3 paths added"));
}

// Collects what the service hands on, for a test thread to wait on.
class Received {
 public:
  void operator()(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Everything up to and including the first event for `path`.
  std::vector<Event> Until(const std::string& path) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.path == path; });
    });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST_F(WatchServiceTest, EventsAreLoggedAndPassedOnButAttributeChangesAreNot) {
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  Context ctx = Context::Background().WithCancel();
  Received received;
  // Only the event task runs, so the new directory c gets its event but no watch, and the log
  // shows no second update line.
  std::jthread events([&] { service_->Start(ctx, std::ref(received)); });

  ::chmod(X("a").c_str(), 0700);  // attribute change only: dropped
  fs::create_directory(X("c"));
  Touch(X("a/b/new"));
  // The attribute change came first, so if it were passed on it would stand ahead of these two
  // events.
  EXPECT_THAT(received.Until(X("a/b/new")), ElementsAre(Event{X("c"), kCreate}, Event{X("a/b/new"), kCreate}));

  ctx.Cancel();
  events.join();
  // The operation is padded to a width of 14 characters, so the quoted paths line up.
  EXPECT_THAT(InfoLines(), ElementsAre("INFO:  Updated watch list: 0 paths removed, 3 paths added",
                                       "INFO:  event: CREATE        \"" + X("c") + "\"",
                                       "INFO:  event: CREATE        \"" + X("a/b/new") + "\""));
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: context canceled"));
  EXPECT_FALSE(service_->Watcher().Add(X()));  // closed when Start returned
}

TEST_F(WatchServiceTest, RefreshTaskUpdatesEveryIntervalUntilCancelled) {
  Context ctx = Context::Background().WithCancel();
  // The folder list is read by the callback on the refresh thread and changed by the test thread.
  std::mutex foldersMu;
  std::vector<std::string> folders{X()};
  std::jthread refresh([&] {
    service_->KeepRefreshingWatchList(ctx, 10ms, [&] {
      std::lock_guard lock(foldersMu);
      return folders;
    });
  });
  // Waits for the first update before adding y; otherwise one update could take both folders and
  // log 4 added paths in a single line.
  ASSERT_TRUE(Eventually([&] { return Watched().size() == 3; }));
  // Created before it is listed, so the first update that names it finds it.
  fs::create_directory(dir_.Join("y"));
  {
    std::lock_guard lock(foldersMu);
    folders.push_back(dir_.Join("y"));
  }
  ASSERT_TRUE(Eventually([&] { return Watched().size() == 4; }));
  ctx.Cancel();
  refresh.join();
  // Many 10 ms intervals may pass during the test, yet only the two updates that changed something
  // are logged.
  EXPECT_THAT(InfoLines(), ElementsAre("INFO:  Updated watch list: 0 paths removed, 3 paths added",
                                       "INFO:  Updated watch list: 0 paths removed, 1 paths added"));
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: context canceled"));
}

// The first update comes after one full interval, not when the task starts. With an hour's
// interval and an early cancel, the folder list is never asked for.
TEST_F(WatchServiceTest, NothingIsWatchedBeforeTheFirstInterval) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> asked{0};
  std::jthread refresh([&] {
    service_->KeepRefreshingWatchList(ctx, 1h, [&] {
      ++asked;
      return std::vector{X()};
    });
  });
  ctx.Cancel();
  refresh.join();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_THAT(Watched(), IsEmpty());
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: context canceled"));
}

// The service's own logic against a fake notifier.
class WatchServiceFakeTest : public ::testing::Test {
 protected:
  // The pointer is taken before the fake is moved into the service, which owns it from then on;
  // fake_ is valid as long as service_ is.
  WatchServiceFakeTest() {
    auto fake = std::make_unique<FakeNotifier>();
    fake_ = fake.get();
    service_ = std::make_unique<FSNotifyService>(std::move(fake));
  }

  TempDir dir_;
  LogCapture log_;
  FakeNotifier* fake_;
  std::unique_ptr<FSNotifyService> service_;
};

TEST_F(WatchServiceFakeTest, AddFailureIsLoggedOnceAndTheRestIsWatched) {
  fs::create_directories(dir_.Join("x/a/deep"));
  fs::create_directories(dir_.Join("x/b"));
  const std::string x = dir_.Join("x"), a = dir_.Join("x/a"), b = dir_.Join("x/b");
  // The %s shows that error text reaches the log as it is and is not used as a format string.
  fake_->FailAdd(a, Error("boom %s"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service_->UpdateWatchList({x}));
  // Nothing below a is watched while a itself fails, so deep is missing as well and the update
  // counts 2 added paths, x and b.
  EXPECT_THAT(fake_->WatchList(), ElementsAre(x, b));
  EXPECT_THAT(Lines(log_.Out()), ElementsAre("INFO:  Updated watch list: 0 paths removed, 2 paths added"));
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: Could not add path " + a + " to watch list: boom %s"));

  // A new error text is worth a new line; success watches what lies below.
  fake_->FailAdd(a, Error("other"));
  ASSERT_TRUE(service_->UpdateWatchList({x}));
  fake_->SucceedAdd(a);
  ASSERT_TRUE(service_->UpdateWatchList({x}));
  EXPECT_THAT(fake_->WatchList(), ElementsAre(x, a, dir_.Join("x/a/deep"), b));
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: Could not add path " + a + " to watch list: boom %s",
                                             "ERROR: Could not add path " + a + " to watch list: other"));
}

TEST_F(WatchServiceFakeTest, NotifierErrorsAreLoggedAndOverflowIsHandedOn) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> overflows{0};
  Received received;
  // All four items are queued before Start runs, so their order is fixed. If the attribute change
  // combined with a write were passed on, it would be the first event for /x/f and the comparison
  // would fail.
  fake_->PushError(Error("plain trouble %s"));
  fake_->PushError(Error("event queue overflow: changes were lost"), true);
  fake_->Push(Event{"/x/f", kChmod | kWrite});  // attribute change with a write: dropped
  fake_->Push(Event{"/x/f", kWrite});
  std::jthread events([&] { service_->Start(ctx, std::ref(received), [&] { ++overflows; }); });
  EXPECT_THAT(received.Until("/x/f"), ElementsAre(Event{"/x/f", kWrite}));
  ctx.Cancel();
  events.join();
  // The plain error is only logged; the overflow is logged and also calls the third argument of
  // Start.
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_THAT(Lines(log_.Err()), ElementsAre("ERROR: plain trouble %s", "ERROR: event queue overflow: changes were lost",
                                             "ERROR: context canceled"));
  EXPECT_THAT(Lines(log_.Out()), ElementsAre("INFO:  event: WRITE         \"/x/f\""));
  // Start closes the notifier when its context ends, and calls nothing on it after that.
  EXPECT_EQ(fake_->Calls().back(), "close");
}

// The background context never ends, so closing the notifier is the only way out of Start, and the
// join would hang if it were ignored. Unlike a cancellation, this end leaves no error line.
TEST_F(WatchServiceFakeTest, ClosedNotifierEndsStartWithoutError) {
  Received received;
  std::jthread events([&] { service_->Start(Context::Background(), std::ref(received)); });
  fake_->Close();
  events.join();
  EXPECT_EQ(log_.Err(), "");
}

}  // namespace
}  // namespace halvo::watch
