// How the watch list follows the tree: from events, with walks only where
// they are due, past the watch limit, and around directories it cannot
// watch.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/watch/poll_notifier.h"
#include "agent/watch/watch_service.h"
#include "common/fs_walk.h"
#include "common/ignore/folder_rules.h"
#include "fakes/fake_notifier.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "touch.h"

namespace halvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::FakeNotifier;
using testing::LogCapture;
using testing::RunWithoutFilePrivileges;
using testing::TempDir;

// Splits captured log text into lines and cuts the date and time from the front of those that have
// one, so that tests can compare whole messages. A final newline adds no empty entry, an empty
// line in the middle is kept, and a last line without a newline still counts: "a\n\nb" gives "a",
// "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kHeader)) line = line.substr(m.length(0));
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Tries the condition every 5 ms for up to 10 s. The condition is tried before the clock is read,
// so one that already holds costs no wait, and the full 10 s are spent only when a test is about
// to fail.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// For comparisons where the order of a watch list does not matter. A path listed twice would not
// show here, since the set keeps one of each.
std::set<std::string> Sorted(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The set that must be watched: the folder and every directory below it.
std::set<std::string> TreeOf(const std::string& folder) {
  // A failed listing is recorded as a test failure and gives an empty set, so the caller's
  // comparison goes on without reading a value that is not there.
  auto all = ListAllPaths({folder});
  EXPECT_TRUE(all) << all.error().text();
  return all ? Sorted(*all) : std::set<std::string>{};
}

// What the event task passed on, for a test thread to wait on.
class Received {
 public:
  // Runs on the event task's thread while the test thread may be waiting in Saw, so the list is
  // touched only under the lock.
  void operator()(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Looks through everything received since the object was made and compares the path alone, so an
  // event that came before the call counts too, whatever its kind. Returns false if none has come
  // within 10 s.
  bool Saw(const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.path == path; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The service on the real notifier with both of its tasks running; the
// refresh interval is an hour, so whatever is watched after the first
// update was followed from events.
class FollowTest : public ::testing::Test {
 protected:
  // The first update runs on this thread before the tasks start, so each test begins with x, x/a
  // and x/a/b watched. The directory "outside" lies beside x and is not watched: trees are built
  // there to be moved in, and moved there to leave.
  void SetUp() override {
    fs::create_directories(X("a/b"));
    fs::create_directories(dir_.Join("outside"));
    auto s = FSNotifyService::NewFSNotifyService();
    ASSERT_TRUE(s) << s.error().text();
    service_ = std::move(*s);
    ASSERT_TRUE(service_->UpdateWatchList({X()}));
    // Handed over by reference because the test waits on the very object the task fills; it holds
    // a mutex and could not be copied.
    events_ = std::jthread([this] { service_->Start(ctx_, std::ref(received_)); });
    refresh_ = std::jthread([this] { service_->KeepRefreshingWatchList(ctx_, 1h, [this] { return std::vector{X()}; }); });
  }
  // Cancelling has to come first: the tasks run until their context ends, and the joins would
  // otherwise wait for them without end.
  void TearDown() override {
    ctx_.Cancel();
    events_.join();
    refresh_.join();
  }
  std::string X(const std::string& rel = "") const { return rel.empty() ? dir_.Join("x") : dir_.Join("x/" + rel); }
  std::set<std::string> Watched() { return Sorted(service_->Watcher().WatchList()); }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<FSNotifyService> service_;
  Context ctx_ = Context::Background().WithCancel();
  Received received_;
  std::jthread events_, refresh_;
};

// The steps build on each other: each starts from the tree the one before it left, so t has to be
// moved in before it can be moved within x and then away. They cannot be reordered or run singly.
TEST_F(FollowTest, WatchedSetFollowsCreatedMovedAndRemovedDirectories) {
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step kSteps[] = {
      {"deep tree at once", [&] { fs::create_directories(X("d1/d2/d3/d4/d5/d6")); }},
      {"created and filled at once",
       [&] {
         // The children may be made before n has its watch, and then no event tells of them. They
         // are found only if a new directory is also searched for what it already holds.
         fs::create_directory(X("n"));
         fs::create_directories(X("n/1/deeper"));
         fs::create_directory(X("n/2"));
         Touch(X("n/1/f"));
       }},
      {"subtree moved in",
       [&] {
         fs::create_directories(dir_.Join("outside/t/u/v"));
         fs::create_directories(dir_.Join("outside/t/w"));
         fs::rename(dir_.Join("outside/t"), X("t"));
       }},
      {"subtree moved within", [&] { fs::rename(X("t"), X("a/b/t2")); }},
      {"subtree moved away", [&] { fs::rename(X("a/b/t2"), dir_.Join("outside/gone")); }},
      {"subtree removed", [&] { fs::remove_all(X("d1/d2")); }},
      {"directory replaced by a file", [&] {
         // The path stays but is no longer a directory, so it has to leave the watched set
         // although something of that name still exists.
         fs::remove_all(X("n/2"));
         Touch(X("n/2"));
       }},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The wanted set is read from the disk after the change is complete, so it need not be spelled
    // out for each step. The comparison after the wait repeats the condition to print both sets
    // when they differ.
    const auto want = TreeOf(X());
    EXPECT_TRUE(Eventually([&] { return Watched() == want; }));
    EXPECT_EQ(Watched(), want);
  }
  // Directories come and go here while the service is still adding watches, and none of that may
  // end up as an error line. This is read before the tasks are cancelled, as cancelling them logs
  // lines of its own.
  EXPECT_EQ(log_.Err(), "");
}

// The file comes 100 ms after its directory: by then the directory is
// watched, so the file's own event is there.
TEST_F(FollowTest, FileInADirectoryCreated100msEarlierGivesItsEvent) {
  if (!HALVO_NATIVE_NOTIFIER) GTEST_SKIP() << "needs a native notifier: the poller sees a change up to its interval late";
  for (int i = 0; i < 5; ++i) {
    std::string d = X("new" + std::to_string(i));
    // Each round uses a new name, so a watch left from an earlier round cannot be what delivers
    // the event.
    fs::create_directory(d);
    std::this_thread::sleep_for(100ms);
    Touch(d + "/f");
    EXPECT_TRUE(received_.Saw(d + "/f")) << d;
  }
}

// The refresh task's folder list holds only x, so y gets its watches through this call alone. The
// list is read once, without waiting, because the watches must be there on return. It also holds
// the tree of x, hence the check for each directory of y instead of for equal sets.
TEST_F(FollowTest, WatchFolderWatchesAFolderBeforeItReturns) {
  fs::create_directories(dir_.Join("y/p/q"));
  ASSERT_TRUE(service_->WatchFolder(Context::Background().WithTimeout(10s), dir_.Join("y")));
  auto watched = Watched();
  for (const auto& d : TreeOf(dir_.Join("y"))) EXPECT_EQ(watched.count(d), 1u) << d;
}

// Directories that appear inside a left-out directory or are left out
// themselves, created in place or moved in, get no watch from the events.
TEST(LeftOutFollowTest, CreatedOrMovedInLeftOutDirectoriesGetNoWatch) {
  TempDir dir;
  LogCapture log;
  const std::string x = dir.Join("x");
  fs::create_directories(x + "/keep");
  fs::create_directories(dir.Join("outside/t/node_modules/q"));
  fs::create_directories(dir.Join("outside/t/u"));
  fs::create_directories(dir.Join("outside/cache/sub"));
  // The tag file is what leaves this directory out: the ignore file written below names only
  // node_modules. It moves in together with its directory, so it is already there when the move is
  // noticed.
  std::ofstream(dir.Join("outside/cache/CACHEDIR.TAG")) << "Signature: 8a477f597d28d172789f06886806bc55";
  std::ofstream(x + "/.halvoignore") << "node_modules/\n";
  auto s = FSNotifyService::NewFSNotifyService();
  ASSERT_TRUE(s) << s.error().text();
  std::unique_ptr<FSNotifyService> service = std::move(*s);
  // The rules are set before the first update, so that no directory is watched without them.
  service->SetLeftOutRules(
      [](const std::string& folder) -> std::shared_ptr<const WalkFilter> { return ignore::FolderRules::Load(folder); });
  ASSERT_TRUE(service->UpdateWatchList({x}));
  Context ctx = Context::Background().WithCancel();
  Received received;
  std::jthread events([&] { service->Start(ctx, std::ref(received)); });
  std::jthread refresh([&] { service->KeepRefreshingWatchList(ctx, 1h, [&] { return std::vector{x}; }); });

  fs::create_directories(x + "/node_modules/a/b");
  fs::create_directories(x + "/keep/node_modules/c");
  fs::rename(dir.Join("outside/cache"), x + "/cache");
  fs::rename(dir.Join("outside/t"), x + "/t");
  // Made last, so the set can match only after this change has been picked up too, not while the
  // service is still busy with the ones before it.
  fs::create_directories(x + "/keep/last");
  // The moved tree t is split: t and t/u are watched, t/node_modules and the q below it are not.
  // Nothing of cache appears, nor either of the node_modules directories created in place.
  const std::set<std::string> want{x, x + "/keep", x + "/keep/last", x + "/t", x + "/t/u"};
  EXPECT_TRUE(Eventually([&] { return Sorted(service->Watcher().WatchList()) == want; }));
  EXPECT_EQ(Sorted(service->Watcher().WatchList()), want);
  // The tasks are joined before the log is read, so the lines they write on their way out are in
  // it.
  ctx.Cancel();
  events.join();
  refresh.join();
  // The tasks report their cancellation as an error line; nothing else.
  std::istringstream lines(log.Err());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("ERROR: context canceled"), std::string::npos) << line;
  }
}

// The call relies on the refresh task to do the watching and waits for it. With no such task it
// must come back with a failure when its 20 ms are over instead of hanging.
TEST(WatchFolderTest, GivesUpWhenNoRefreshTaskRunsAndTheContextEnds) {
  TempDir dir;
  FSNotifyService service(std::make_unique<FakeNotifier>(), std::make_unique<PollNotifier>(PollOptions{0s}));
  EXPECT_FALSE(service.WatchFolder(Context::Background().WithTimeout(20ms), dir.path()));
}

// The service's decisions against a fake notifier and clock, with the
// folder walks counted.
class WalkTest : public ::testing::Test {
 protected:
  // The service takes ownership of both notifiers, so plain pointers are kept before the move;
  // they hold as long as service_ does. The clock starts at zero and moves only through Advance,
  // which lets a test cross minutes at once. The event task runs, but no refresh task does: a test
  // calls for its updates itself, so each walk belongs to a known update.
  WalkTest() {
    fs::create_directories(A("sub"));
    fs::create_directories(B("sub"));
    auto fake = std::make_unique<FakeNotifier>();
    fake_ = fake.get();
    auto poller = std::make_unique<PollNotifier>(PollOptions{0s});
    poller_ = poller.get();
    WatchListOptions options;
    options.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    options.onWalk = [this](const std::string& folder) {
      std::lock_guard lock(mu_);
      walks_.push_back(folder);
    };
    service_ = std::make_unique<FSNotifyService>(std::move(fake), std::move(poller), options);
    events_ = std::jthread([this] { service_->Start(ctx_, std::ref(received_)); });
  }
  // The event thread uses service_, received_ and ctx_, so it must have ended before these members
  // go. Destroying the thread object would only join it; the context is what makes the task
  // return.
  ~WalkTest() override {
    ctx_.Cancel();
    events_.join();
  }
  std::string A(const std::string& rel = "") const { return rel.empty() ? dir_.Join("a") : dir_.Join("a/" + rel); }
  std::string B(const std::string& rel = "") const { return rel.empty() ? dir_.Join("b") : dir_.Join("b/" + rel); }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The folders walked by one update.
  std::vector<std::string> WalksOf(const std::vector<std::string>& folders) {
    {
      // The lock is released again before the update: onWalk and the clock take the same mutex
      // from inside it, and holding it across the call would deadlock.
      std::lock_guard lock(mu_);
      walks_.clear();
    }
    EXPECT_TRUE(service_->UpdateWatchList(folders));
    std::lock_guard lock(mu_);
    return walks_;
  }
  // Pushes an event and waits until the event task has passed it on (and so
  // handed it to the refresh side).
  void Deliver(Event e) {
    // Copied first, because the event is moved into the notifier and its path cannot be read
    // afterwards.
    std::string path = e.path;
    fake_->Push(std::move(e));
    ASSERT_TRUE(received_.Saw(path));
  }

  TempDir dir_;
  LogCapture log_;
  FakeNotifier* fake_;
  PollNotifier* poller_;
  std::unique_ptr<FSNotifyService> service_;
  // Guards now_ and walks_, which the service's callbacks and the test both use.
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> walks_;
  Context ctx_ = Context::Background().WithCancel();
  Received received_;
  std::jthread events_;
};

// Each step changes one thing and then asks twice where it matters: the first update shows which
// folders were walked for it, the next that the reason was used up. The clock stands still until
// the last part, so time causes none of the earlier walks.
TEST_F(WalkTest, OnlyChangesOfTheTreeOverflowAndConfigurationCauseWalks) {
  const std::vector<std::string> both{A(), B()};
  EXPECT_THAT(WalksOf(both), ElementsAre(A(), B())) << "first sight of both folders";
  EXPECT_THAT(WalksOf(both), IsEmpty()) << "nothing changed";

  Deliver(Event{A("file"), kWrite});
  Deliver(Event{A("file2"), kCreate});
  Deliver(Event{A("file2"), kRemove});
  EXPECT_THAT(WalksOf(both), IsEmpty()) << "files only";

  // Made on the disk before its event is pushed, since the walk the event causes has to find it
  // there.
  fs::create_directory(A("newdir"));
  Deliver(Event{A("newdir"), kCreate});
  EXPECT_THAT(WalksOf(both), ElementsAre(A())) << "a directory created in a";
  EXPECT_THAT(fake_->WatchList(), ::testing::Contains(A("newdir")));
  EXPECT_THAT(WalksOf(both), IsEmpty());

  // Nothing moved on the disk: the event for a watched directory is enough to have b walked, and a
  // is left alone.
  Deliver(Event{B("sub"), kRename});
  EXPECT_THAT(WalksOf(both), ElementsAre(B())) << "a directory moved in b";

  fake_->PushError(Error("event queue overflow: changes were lost"), true);
  // The error passes through the event task on its own thread. Once its line is in the log the
  // task has taken it up, and the next update can act on it.
  ASSERT_TRUE(Eventually([&] { return log_.Err().find("overflow") != std::string::npos; }));
  EXPECT_THAT(WalksOf(both), ElementsAre(A(), B())) << "lost events";

  // Dropping b takes its watches away without walking a. Its state goes as well, so when b returns
  // it is walked like a folder seen for the first time.
  EXPECT_THAT(WalksOf({A()}), IsEmpty()) << "b paused or removed";
  EXPECT_THAT(fake_->WatchList(), ElementsAre(A(), A("newdir"), A("sub")));
  EXPECT_THAT(WalksOf(both), ElementsAre(B())) << "b resumed";

  // Both folders were last walked at clock zero. At 9 min 59 s nothing is due, at 10 min both are,
  // and that walk starts the interval again, so 9 min later there is none.
  Advance(10min - 1s);
  EXPECT_THAT(WalksOf(both), IsEmpty());
  Advance(1s);
  EXPECT_THAT(WalksOf(both), ElementsAre(A(), B())) << "the safety net";
  Advance(9min);
  EXPECT_THAT(WalksOf(both), IsEmpty());
}

TEST_F(WalkTest, TheSafetyNetFindsDirectoriesMadeAndRemovedWithoutEvents) {
  fs::create_directories(A("keep/inner"));
  fs::create_directories(A("sub/deep"));
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  // No event reaches the list for any of these.
  fs::remove_all(A("sub"));
  fs::create_directories(A("keep/inner/new/deeper"));
  fs::create_directories(A("fresh"));
  fs::create_directory(A("keep/inner/new/deeper/x"));
  // Within the ten minutes the list stays as the first walk left it: it still names the removed
  // sub and sub/deep and knows nothing of fresh or of what lies below keep/inner.
  EXPECT_THAT(WalksOf({A()}), IsEmpty());
  EXPECT_EQ(Sorted(fake_->WatchList()), (std::set<std::string>{A(), A("keep"), A("keep/inner"), A("sub"), A("sub/deep")}));
  Advance(10min);
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  EXPECT_EQ(Sorted(fake_->WatchList()), TreeOf(A()));
  // The second round only removes, and three levels at once: new, deeper and x have to go while
  // keep/inner stays.
  fs::remove_all(A("keep/inner/new"));
  Advance(10min);
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  EXPECT_EQ(Sorted(fake_->WatchList()), TreeOf(A()));
}

TEST_F(WalkTest, ChangedRulesCauseAWalkAndLeaveTheirDirectoriesUnwatched) {
  auto keepAll = std::make_shared<ignore::FolderRules>(std::nullopt);
  auto leaveOutSub = std::make_shared<ignore::FolderRules>(std::string("sub/\n"));
  std::shared_ptr<const WalkFilter> current = keepAll;
  // The callback reads current by reference, so assigning to it is all it takes to change the
  // rules for the next update.
  service_->SetLeftOutRules([&](const std::string&) { return current; });
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  EXPECT_EQ(Sorted(fake_->WatchList()), (std::set<std::string>{A(), A("sub")}));
  EXPECT_THAT(WalksOf({A()}), IsEmpty()) << "the same rules";
  current = leaveOutSub;
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A())) << "new rules";
  EXPECT_EQ(Sorted(fake_->WatchList()), (std::set<std::string>{A()}));
  // Going back to the earlier rules is a change like any other: the folder is walked and sub gets
  // its watch again.
  current = keepAll;
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  EXPECT_EQ(Sorted(fake_->WatchList()), (std::set<std::string>{A(), A("sub")}));
}

// An ignore file below the folder's root changes what is watched too: its
// change has the folder walked again, and what it leaves out goes.
TEST_F(WalkTest, AChangedDeeperIgnoreFileCausesAWalkAndItsDirectoriesGoUnwatched) {
  fs::create_directories(A("sub/inner/x"));
  fs::create_directories(A("sub/kept"));
  auto rules = ignore::FolderRules::Load(A());
  // The second argument names the files whose events count as a change of rules. The callback
  // returns the same object throughout, so the later walk comes from the event and not from new
  // rules.
  service_->SetLeftOutRules([&](const std::string&) -> std::shared_ptr<const WalkFilter> { return rules; },
                            std::string(ignore::kIgnoreFileName));
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A()));
  EXPECT_EQ(Sorted(fake_->WatchList()),
            (std::set<std::string>{A(), A("sub"), A("sub/inner"), A("sub/inner/x"), A("sub/kept")}));

  // The pattern is relative to the directory its file lies in: it leaves out sub/inner, and with
  // it sub/inner/x, while sub/kept stays.
  dir_.WriteFile("a/sub/.halvoignore", "/inner/\n");
  Deliver(Event{A("sub/.halvoignore"), kWrite});
  EXPECT_THAT(WalksOf({A()}), ElementsAre(A())) << "the deeper file changed";
  EXPECT_EQ(Sorted(fake_->WatchList()), (std::set<std::string>{A(), A("sub"), A("sub/kept")}));
  Deliver(Event{A("sub/other.txt"), kWrite});
  EXPECT_THAT(WalksOf({A()}), IsEmpty()) << "an ordinary file";
}

TEST_F(WalkTest, FolderAddedThroughWatchFolderIsNotWalkedAgainByTheRefresh) {
  // The refresh task's own list is empty, so a comes in through WatchFolder alone and each walk
  // counted here was made for that call.
  std::jthread refresh([this] { service_->KeepRefreshingWatchList(ctx_, 1h, [] { return std::vector<std::string>{}; }); });
  ASSERT_TRUE(service_->WatchFolder(Context::Background().WithTimeout(10s), A()));
  EXPECT_THAT(fake_->WatchList(), ElementsAre(A(), A("sub")));
  // The refresh task has to be finished before the walks are counted, or a second walk could still
  // come after the check.
  ctx_.Cancel();
  refresh.join();
  std::lock_guard lock(mu_);
  EXPECT_THAT(walks_, ElementsAre(A()));
}

// x with three directories of three each: 13 directories.
class LimitTest : public WalkTest {
 protected:
  // These directories lie under x, apart from the folders a and b of the base fixture: X("a") is
  // x/a, A() is a beside x.
  LimitTest() {
    for (const char* d : {"a", "b", "c"}) {
      for (const char* e : {"1", "2", "3"}) fs::create_directories(X(std::string(d) + "/" + e));
    }
  }
  std::string X(const std::string& rel = "") const { return rel.empty() ? dir_.Join("x") : dir_.Join("x/" + rel); }
  std::vector<std::string> ErrorLines() const { return Lines(log_.Err()); }
};

// With room for 5, the root and its three children take 4 watches and x/a/1 the fifth; the other 8
// go to the poller. Going depth first would have spent the watches on x/a and its children and
// left x/c without one.
TEST_F(LimitTest, WatchesBreadthFirstWhatFitsPollsTheRestAndRecovers) {
  fake_->SetCapacity(5);
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_THAT(fake_->WatchList(), ElementsAre(X(), X("a"), X("a/1"), X("b"), X("c")));
  EXPECT_THAT(poller_->WatchList(), ElementsAre(X("a/2"), X("a/3"), X("b/1"), X("b/2"), X("b/3"), X("c/1"),
                                                X("c/2"), X("c/3")));
  const std::vector<std::string> kLine{
      "ERROR: Could not watch every directory of " + X() +
      ": the system allows 5 watches (fs.inotify.max_user_watches); 5 of 13 directories are watched, changes in "
      "the others are found every 60 s. To watch all: sysctl fs.inotify.max_user_watches=32"};
  EXPECT_EQ(ErrorLines(), kLine);

  // While it lasts: no more lines, and a change deep in an unwatched
  // directory comes out of the poller like any event.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service_->UpdateWatchList({X()}));
  Touch(X("c/3/f"));
  // A polling round is run by hand. x/c/3 is one of the 8 directories past the limit, so this is
  // how the new file is found.
  poller_->PollOnce();
  EXPECT_TRUE(received_.Saw(X("c/3/f")));
  EXPECT_EQ(ErrorLines(), kLine);

  // With room for all, the next update moves the 8 directories from the poller to the notifier and
  // says so once. The update after it must add no line at all, which the unchanged number of lines
  // shows.
  fake_->SetCapacity(100);
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_EQ(Sorted(fake_->WatchList()), TreeOf(X()));
  EXPECT_THAT(poller_->WatchList(), IsEmpty());
  auto info = Lines(log_.Out());
  EXPECT_EQ(std::count(info.begin(), info.end(), "INFO:  Every directory of " + X() + " is watched now (13 directories)"),
            1);
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_EQ(Lines(log_.Out()).size(), info.size());
  EXPECT_EQ(ErrorLines(), kLine);
}

// The levels are filled across the folders together: the two roots take 2 of the 6 watches and the
// four directories below them the rest. Filling x first, as it is named first, would have left a
// without a watch.
TEST_F(LimitTest, EveryFolderKeepsItsUpperLevels) {
  fake_->SetCapacity(6);
  ASSERT_TRUE(service_->UpdateWatchList({X(), A()}));
  EXPECT_THAT(fake_->WatchList(), ElementsAre(A(), A("sub"), X(), X("a"), X("b"), X("c")));
  EXPECT_EQ(ErrorLines().size(), 1u) << log_.Err();  // a is watched whole
}

TEST_F(LimitTest, RemovingAFolderFreesWatchesForTheOthers) {
  // The two folders need 2 + 13 = 15 watches, so 2 directories are polled. The limit is exactly
  // what x needs by itself, so a's watches must be given back before the whole of x fits.
  fake_->SetCapacity(13);
  ASSERT_TRUE(service_->UpdateWatchList({A(), X()}));
  EXPECT_EQ(poller_->WatchList().size(), 2u);
  ASSERT_TRUE(service_->UpdateWatchList({X()}));
  EXPECT_EQ(Sorted(fake_->WatchList()), TreeOf(X()));
  EXPECT_THAT(poller_->WatchList(), IsEmpty());
  EXPECT_THAT(Lines(log_.Out()), ::testing::Contains("INFO:  Every directory of " + X() +
                                                     " is watched now (13 directories)"));
}

// An unreadable directory cannot be watched or listed: it is skipped with
// one line, everything else is watched, and it is watched with what lies
// below it once it can be.
TEST(UnreadableDirectoryTest, IsSkippedOnceAndTheRestWatched) {
  TempDir dir;
  LogCapture log;
  fs::create_directories(dir.Join("x/locked/inner"));
  fs::create_directories(dir.Join("x/open/deeper"));
  // The temporary directory and x are opened to everyone, so that without its privileges the
  // process can still reach them and only x/locked stands in its way.
  for (const char* rel : {"", "x"}) fs::permissions(dir.Join(rel), fs::perms::all);
  fs::permissions(dir.Join("x/locked"), fs::perms::none);
  auto s = FSNotifyService::NewFSNotifyService();
  ASSERT_TRUE(s) << s.error().text();
  auto& service = **s;
  const std::string x = dir.Join("x");
  // Privileges are dropped because permission bits do not hold back a superuser. Three updates
  // run, yet the log may hold one line: the failure is reported when it first shows, not at each
  // update.
  bool ran = RunWithoutFilePrivileges([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.UpdateWatchList({x}));
  });
  if (!ran) GTEST_SKIP() << "cannot drop file privileges on this system";
  EXPECT_THAT(Sorted(service.Watcher().WatchList()),
              ElementsAre(x, dir.Join("x/open"), dir.Join("x/open/deeper")));
  EXPECT_THAT(Lines(log.Err()),
              ElementsAre("ERROR: Could not add path " + dir.Join("x/locked") + " to watch list: Permission denied"));

  // Nothing but the permissions changes. The next update adds x/locked and x/locked/inner, the 2
  // paths of its log line; inner could not be seen before and so never had an error line.
  fs::permissions(dir.Join("x/locked"), fs::perms::all);
  ASSERT_TRUE(RunWithoutFilePrivileges([&] { ASSERT_TRUE(service.UpdateWatchList({x})); }));
  EXPECT_EQ(Sorted(service.Watcher().WatchList()), TreeOf(x));
  EXPECT_EQ(Lines(log.Out()).back(), "INFO:  Updated watch list: 0 paths removed, 2 paths added");
  EXPECT_EQ(Lines(log.Err()).size(), 1u);
}

}  // namespace
}  // namespace halvo::watch
