// The agent's rules per folder: compiled again only when the ignore file's
// text changed, and each problem of one text reported once.
#include "common/ignore/rules_cache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace halvo::ignore {
namespace {

using halvo::testing::TempDir;

class RulesCacheTest : public ::testing::Test {
 protected:
  // Copies under the lock, because the callback may be running on another thread.
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> reported_;
  // Declared last on purpose: its callback uses the mutex and the list, so they must be built
  // before the cache and destroyed after it.
  RulesCache cache_{[this](const std::string& line) {
    std::lock_guard lock(mu_);
    reported_.push_back(line);
  }};
};

TEST_F(RulesCacheTest, ProblemsAreReportedOncePerTextOfTheFile) {
  const std::string folder = dir_.Join("f");
  dir_.WriteFile("f/.halvoignore", "*.tmp\n[abc\n");
  auto first = cache_.Get(folder);
  // With a slash at the end it is still the same folder and must find the same entry.
  auto again = cache_.Get(folder + "/");
  EXPECT_EQ(first, again) << "unchanged text: the same compiled rules";
  EXPECT_EQ(Reported(), std::vector<std::string>{folder + "/.halvoignore:2: unclosed character class: [abc"});
  EXPECT_TRUE(first->Rules().Decide("a.tmp", false).LeftOut());

  dir_.WriteFile("f/.halvoignore", "*.log\n\n[x\n");
  auto edited = cache_.Get(folder);
  // "first" is still held here, so the new rules cannot have been given its address by chance.
  EXPECT_NE(edited, first);
  EXPECT_FALSE(edited->Rules().Decide("a.tmp", false).LeftOut());
  EXPECT_TRUE(edited->Rules().Decide("a.log", false).LeftOut());
  (void)cache_.Get(folder);
  // Two texts with one problem each make two reports; the repeated Get adds none.
  EXPECT_EQ(Reported().size(), 2u);
  EXPECT_EQ(Reported().back(), folder + "/.halvoignore:3: unclosed character class: [x");

  ::unlink((folder + "/.halvoignore").c_str());
  EXPECT_FALSE(cache_.Get(folder)->Rules().Decide("a.log", false).LeftOut()) << "a removed file leaves nothing out";
}

TEST_F(RulesCacheTest, CallersAtTheSameMomentReportOnce) {
  const std::string folder = dir_.Join("f");
  dir_.WriteFile("f/.halvoignore", "[bad\n");
  std::vector<std::jthread> threads;
  // Eight threads with 50 calls each ask for the same new text 400 times in all.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) (void)cache_.Get(folder);
    });
  }
  // Destroying a jthread joins it, so every call has ended before the reports are counted.
  threads.clear();
  EXPECT_EQ(Reported().size(), 1u);
}

}  // namespace
}  // namespace halvo::ignore
