/*
 * Checks the registry of named remotes, the engine options found through a context and the stats
 * groups attached to one. Remotes and global options are process-wide and outlive a test, so the
 * tests use separate remote names and put the default options back at their end. Options and
 * groups are looked up from a context through the contexts it derives from, which is why the tests
 * query children as well as the context that was set.
 */
#include "agent/remote/remote_registry.h"

#include <gtest/gtest.h>

#include "agent/remote/engine_options.h"
#include "agent/remote/stats_group.h"

namespace halvo::remote {
namespace {

// A second CreateRemote under the same name succeeds and replaces the parameters, so the lookup
// must return the url with port 2000.
TEST(RemoteRegistryTest, CreatesWebdavAndReplacesByName) {
  auto first = CreateRemote("dav1", "webdav", {{"url", "http://127.0.0.1:1000"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name, "dav1");
  EXPECT_EQ(first->type, "webdav");
  ASSERT_TRUE(CreateRemote("dav1", "webdav", {{"url", "http://127.0.0.1:2000/dav"}}));
  auto found = FindRemote("dav1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parameters.at("url"), "http://127.0.0.1:2000/dav");
  EXPECT_EQ(FindRemote("dav2").error().text(), "remote \"dav2\" not found");
}

TEST(RemoteRegistryTest, RefusesWhatItCannotServeAndKeepsTheOldDefinition) {
  ASSERT_TRUE(CreateRemote("keep", "webdav", {{"url", "http://127.0.0.1:1000"}}));
  struct Case {
    const char* name;
    const char* remote;
    const char* type;
    std::map<std::string, std::string> params;
    const char* want;
  };
  // Apart from the two bad names, the cases aim at the existing remote "keep", so a refusal that
  // stored anything would show in the last check. The case with an unknown parameter has a good
  // url, leaving the extra key as the sole cause.
  const Case kCases[] = {
      {"other type", "keep", "s3", {{"url", "http://x"}}, "unsupported remote type \"s3\""},
      {"no url", "keep", "webdav", {}, "webdav remote \"keep\" needs a url"},
      {"empty url", "keep", "webdav", {{"url", ""}}, "webdav remote \"keep\" needs a url"},
      {"unknown parameter", "keep", "webdav", {{"url", "http://x"}, {"user", "u"}},
       "unsupported webdav parameter \"user\""},
      {"ftp url", "keep", "webdav", {{"url", "ftp://127.0.0.1/"}},
       "invalid webdav url \"ftp://127.0.0.1/\": scheme must be http or https"},
      {"colon in name", "a:b", "webdav", {{"url", "http://x"}}, "invalid remote name \"a:b\""},
      {"empty name", "", "webdav", {{"url", "http://x"}}, "invalid remote name \"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CreateRemote(c.remote, c.type, c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The url from before the refusals is still there.
  EXPECT_EQ(FindRemote("keep")->parameters.at("url"), "http://127.0.0.1:1000");
}

// A context with its own options hides the global ones for itself and its children. Without them
// the global set is read at each lookup: root goes from kLogDebug to kLogError when the global
// options change, while child stays at kLogWarning.
TEST(EngineOptionsTest, ContextOptionsHideTheGlobalOnes) {
  // The values are, in order, logLevel, noCheckDest and ignoreSize.
  SetGlobalOptions(EngineOptions{kLogDebug, false, false});
  Context root = Context::Background();
  EXPECT_EQ(OptionsFromContext(root).logLevel, kLogDebug);

  Context own = WithOptions(root, EngineOptions{kLogWarning, true, true});
  Context child = own.WithCancel();
  EXPECT_EQ(OptionsFromContext(child).logLevel, kLogWarning);
  EXPECT_TRUE(OptionsFromContext(child).noCheckDest);
  EXPECT_TRUE(OptionsFromContext(child).ignoreSize);

  SetGlobalOptions(EngineOptions{kLogError, true, false});
  EXPECT_EQ(OptionsFromContext(root).logLevel, kLogError);
  EXPECT_TRUE(GlobalOptions().noCheckDest);
  EXPECT_EQ(OptionsFromContext(child).logLevel, kLogWarning);
  // Puts the defaults back for later tests; the default level is kLogNotice.
  SetGlobalOptions(EngineOptions{});
  EXPECT_EQ(GlobalOptions().logLevel, kLogNotice);
}

// SetOptionsInContext changes the nearest set in place instead of attaching a new one. A change
// made through `below` is therefore seen through its parent `own`, and the global options stay as
// they were.
TEST(EngineOptionsTest, SettingThroughAContextReachesWhatItFinds) {
  SetGlobalOptions(EngineOptions{});
  Context root = Context::Background();
  Context own = WithOptions(root, EngineOptions{});
  Context below = own.WithCancel();

  SetOptionsInContext(below, EngineOptions{kLogWarning, true, true});
  EXPECT_EQ(OptionsFromContext(own).logLevel, kLogWarning);
  EXPECT_TRUE(OptionsFromContext(below).noCheckDest);
  EXPECT_EQ(GlobalOptions().logLevel, kLogNotice);

  // A context without a set of its own reaches the global options.
  SetOptionsInContext(root, EngineOptions{kLogError, false, true});
  EXPECT_EQ(GlobalOptions().logLevel, kLogError);
  EXPECT_TRUE(GlobalOptions().ignoreSize);
  EXPECT_EQ(OptionsFromContext(below).logLevel, kLogWarning);
  // The call through `root` changed the global options, so they are reset here.
  SetGlobalOptions(EngineOptions{});
}

TEST(StatsGroupTest, EachAttachGivesAFreshGroupSeenByDescendants) {
  Context root = Context::Background();
  EXPECT_EQ(StatsGroupFromContext(root), nullptr);
  Context run = WithStatsGroup(root, "/home/u/Docs");
  // The group is found through two levels of derived contexts, and the check below expects the
  // very same object as from `run` itself.
  auto group = StatsGroupFromContext(run.WithCancel().WithTimeout(std::chrono::hours(1)));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name(), "/home/u/Docs");
  EXPECT_EQ(group, StatsGroupFromContext(run));
  group->CopyStarted();
  group->BytesSent(100);
  group->Failed();

  // The name is a label, not a key: attaching the same name again gives a new group whose counters
  // start at 0.
  auto again = StatsGroupFromContext(WithStatsGroup(root, "/home/u/Docs"));
  ASSERT_NE(again, group);
  auto fresh = again->Snapshot();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes, 0);
  EXPECT_EQ(fresh->errors, 0);
  EXPECT_EQ(fresh->speed, 0);

  // The earlier group keeps its own counts, so two runs over one folder do not add up.
  auto old = group->Snapshot();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->bytes, 100);
  EXPECT_EQ(old->errors, 1);
  EXPECT_GT(old->speed, 0);
}

}  // namespace
}  // namespace halvo::remote
