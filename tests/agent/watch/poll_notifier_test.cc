// The stat-walk poller's own promises, beyond the notifier contract.
#include "agent/watch/poll_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace halvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

std::vector<Event> Queued(Notifier& n) {
  std::vector<Event> got;
  for (;;) {
    Notice notice = n.Next(Context::Background().WithTimeout(50ms));
    if (notice.kind != Notice::Kind::kEvent) return got;
    got.push_back(notice.event);
  }
}

// A file rewritten in place with its size and modification time put back
// (as archive tools and some editors do) still changed: its change time
// tells it.
TEST(PollNotifierTest, RewriteWithRestoredModificationTimeIsAWrite) {
  TempDir dir;
  dir.WriteFile("f", "aaaa");
  struct stat before {};
  ASSERT_EQ(::stat(dir.Join("f").c_str(), &before), 0);
  PollNotifier poller(PollOptions{0s});
  ASSERT_TRUE(poller.Add(dir.path()));
  poller.PollOnce();
  EXPECT_THAT(Queued(poller), IsEmpty());

  std::this_thread::sleep_for(20ms);  // a change time the clock can tell apart
  dir.WriteFile("f", "bbbb");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("f").c_str(), times, 0), 0);
  poller.PollOnce();
  EXPECT_THAT(Queued(poller), ElementsAre(Event{dir.Join("f"), kWrite}));
}

TEST(PollNotifierTest, LooksByItselfEveryInterval) {
  TempDir dir;
  PollNotifier poller(PollOptions{10ms});
  ASSERT_TRUE(poller.Add(dir.path()));
  dir.WriteFile("new", "x");
  Notice n = poller.Next(Context::Background().WithTimeout(10s));
  ASSERT_EQ(n.kind, Notice::Kind::kEvent);
  EXPECT_EQ(n.event, (Event{dir.Join("new"), kCreate}));
}

// Without a descriptor to spare for its timer's wake-up the poller says so
// once and still looks when asked.
TEST(PollNotifierTest, ATimerThatCannotStartIsReported) {
  TempDir dir;
  struct rlimit limits {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  // One poller first: UBSan checks an object's dynamic type once per type,
  // reading its vtable through a pipe of its own, which the exhausted limit
  // would refuse.
  PollNotifier({0s}).PollOnce();
  std::optional<PollNotifier> poller;
  {
    // Every descriptor below a low limit taken, so that the next open fails.
    struct rlimit low = limits;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UniqueFd> held;
    for (UniqueFd fd(::open("/dev/null", O_RDONLY)); fd; fd = UniqueFd(::open("/dev/null", O_RDONLY))) {
      held.push_back(std::move(fd));
    }
    poller.emplace(PollOptions{10ms});
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);

  Notice n = poller->Next(Context::Background().WithTimeout(10s));
  ASSERT_EQ(n.kind, Notice::Kind::kError);
  EXPECT_THAT(n.error.text(), ::testing::MatchesRegex("poll timer: (eventfd|pipe): Too many open files"));
  ASSERT_TRUE(poller->Add(dir.path()));
  dir.WriteFile("new", "x");
  poller->PollOnce();
  EXPECT_THAT(Queued(*poller), ElementsAre(Event{dir.Join("new"), kCreate}));
}

TEST(PollNotifierTest, ReplacedEntryIsACreate) {
  TempDir dir;
  dir.WriteFile("f", "old");
  dir.WriteFile("g", "new");
  PollNotifier poller(PollOptions{0s});
  ASSERT_TRUE(poller.Add(dir.path()));
  fs::rename(dir.Join("g"), dir.Join("f"));
  poller.PollOnce();
  EXPECT_THAT(Queued(poller), ElementsAre(Event{dir.Join("f"), kCreate}, Event{dir.Join("g"), kRemove}));
}

// A look finds a change up to an interval late; the change is placed at
// the entry's change time, but never outside the span between the two
// looks (a clock set back or a time set by hand cannot move it there).
TEST(PollNotifierTest, ChangeTimeIsTheEntrysKeptBetweenTheLooks) {
  const auto previous = std::chrono::steady_clock::time_point(100s);
  const auto now = previous + 5s;
  const auto wallNow = std::chrono::system_clock::time_point(1'700'000'000s);
  auto ns = [&](std::chrono::system_clock::duration before) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((wallNow - before).time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    int64_t ctimeNs;
    std::chrono::steady_clock::time_point want;
  };
  const Case cases[] = {
      {"between the looks", ns(3s), now - 3s},
      {"just now", ns(0s), now},
      {"before the previous look", ns(60s), previous},
      {"in the future", ns(-10s), now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PollChangeTime(c.ctimeNs, previous, now, wallNow), c.want);
  }
}

TEST(PollNotifierTest, EventsCarryWhenTheEntryChanged) {
  TempDir dir;
  dir.WriteFile("gone", "x");
  PollNotifier poller(PollOptions{0s});
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(poller.Add(dir.path()));
  dir.WriteFile("new", "x");
  fs::remove(dir.Join("gone"));
  const auto changed = std::chrono::steady_clock::now();
  poller.PollOnce();
  auto events = Queued(poller);
  ASSERT_THAT(events, ElementsAre(Event{dir.Join("gone"), kRemove}, Event{dir.Join("new"), kCreate}));
  EXPECT_GE(events[1].changedAt, added);
  EXPECT_LE(events[1].changedAt, changed) << "the create was placed at the look, not at its change time";
  // A name that is gone has no change time: the look's own.
  EXPECT_GE(events[0].changedAt, changed);
}

}  // namespace
}  // namespace halvo::watch
