#include "agent/remote/remote.h"

#include <gtest/gtest.h>

#include "agent/remote/stats_group.h"

namespace halvo::remote {
namespace {

TEST(NewRemoteTest, RefusesWhatItCannotServeAndKeepsTheCurrentDefinition) {
  Context ctx = Context::Background();
  auto kept = NewRemote(ctx, "webdav", "http://127.0.0.1:1000/dav");
  ASSERT_TRUE(kept) << kept.error().text();
  // The remote is named after its type, so a later successful call with the same type redefines
  // it.
  EXPECT_EQ(kept->name, "webdav");
  EXPECT_EQ(kept->config.type, "webdav");
  EXPECT_EQ(kept->config.url, "http://127.0.0.1:1000/dav");
  struct Case {
    const char* name;
    const char* type;
    const char* url;
    const char* want;
  };
  // The reason in the last case, "No host part in the URL", is libcurl's own wording and could
  // change with the library.
  const Case kCases[] = {
      {"other type", "s3", "http://x", "unsupported remote type \"s3\""},
      {"empty url", "webdav", "", "webdav remote \"webdav\" needs a url"},
      {"ftp url", "webdav", "ftp://127.0.0.1/",
       "invalid webdav url \"ftp://127.0.0.1/\": scheme must be http or https"},
      {"not a url", "webdav", "http://", "invalid webdav url \"http://\": No host part in the URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NewRemote(ctx, c.type, c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The refusals left the definition alone: a copy still goes to port 1000,
  // where nothing listens.
  auto copy = kept->SyncFile(ctx, "/nonexistent/file", "f");
  ASSERT_FALSE(copy);
  // The message joins the local path with the system's text for the failed open.
  EXPECT_EQ(copy.error().text(), "open /nonexistent/file: No such file or directory");
}

TEST(StatsGroupTest, EachAttachGivesAFreshGroupSeenByDescendants) {
  Context root = Context::Background();
  EXPECT_EQ(StatsGroupFromContext(root), nullptr);
  Context run = WithStatsGroup(root, "/home/u/Docs");
  // Deriving a cancellable context and then one with a timeout must not lose the group; both
  // lookups return the same pointer.
  auto group = StatsGroupFromContext(run.WithCancel().WithTimeout(std::chrono::hours(1)));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name(), "/home/u/Docs");
  EXPECT_EQ(group, StatsGroupFromContext(run));
  group->CopyStarted();
  group->BytesSent(100);
  group->Failed();

  // Attached to the same root with the same name, yet a different object with zero bytes, errors
  // and speed.
  auto again = StatsGroupFromContext(WithStatsGroup(root, "/home/u/Docs"));
  ASSERT_NE(again, group);
  auto fresh = again->Snapshot();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes, 0);
  EXPECT_EQ(fresh->errors, 0);
  EXPECT_EQ(fresh->speed, 0);

  // Still holds the 100 bytes and the one error recorded before the second attach, so a snapshot
  // reads its own group alone.
  auto old = group->Snapshot();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->bytes, 100);
  EXPECT_EQ(old->errors, 1);
  EXPECT_GT(old->speed, 0);
}

// A clock the test moves by hand.
struct ManualClock {
  StatsGroup::Clock::time_point now{std::chrono::hours(1)};
  StatsGroup::ClockFn Fn() {
    return [this] { return now; };
  }
};

TEST(StatsGroupTest, SpeedIsTheRateOfTheLastFiveSecondsNotTheAverageSinceTheStart) {
  using namespace std::chrono_literals;
  ManualClock clock;
  StatsGroup group("/a", clock.Fn());
  auto speedAfter = [&](std::chrono::milliseconds step, int steps, int64_t bytesPerStep) {
    for (int i = 0; i < steps; ++i) {
      clock.now += step;
      group.BytesSent(bytesPerStep);
    }
    auto snap = group.Snapshot();
    return snap ? snap->speed : -1.0;
  };
  group.CopyStarted();
  // Younger than the window: measured since the first copy began.
  EXPECT_NEAR(speedAfter(10ms, 200, 10'000), 1'000'000, 1);
  // Ten seconds at 1 MB/s, then it slows to 100 kB/s: within five seconds
  // the speed says so (the average since the start would still be 550 kB/s).
  speedAfter(10ms, 800, 10'000);
  EXPECT_NEAR(speedAfter(100ms, 50, 10'000), 100'000, 2'500);
  // Nothing sent for a while: the speed falls to 0.
  clock.now += 6s;
  auto idle = group.Snapshot();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->speed, 0);
  EXPECT_EQ(idle->bytes, 10'500'000);
}

}  // namespace
}  // namespace halvo::remote
