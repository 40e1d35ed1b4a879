/*
 * Drives FolderOutcomes through changes and runs on a hand-set clock and checks the record it
 * keeps per folder. Tests that pass a null state look at the timing rules alone; the others open
 * an AgentState on the fixture's directory, so records can be read back or planted there.
 */
#include "agent/backup/folder_outcomes.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class FolderOutcomesTest : public ::testing::Test {
 protected:
  // The callback reads now_ at each call, so moving now_ also moves time for a FolderOutcomes
  // already built.
  FolderOutcomes::WallClock Wall() {
    return [this] { return Clock::time_point(std::chrono::seconds(now_)); };
  }
  std::shared_ptr<AgentState> Open() { return AgentState::Open(dir_.path()); }

  testing::TempDir dir_;
  int64_t now_ = 1'700'000'000;
};

TEST_F(FolderOutcomesTest, ARunCoversWhatCameBeforeItBeganNotWhatCameWhileItRan) {
  FolderOutcomes o(nullptr, Wall());
  EXPECT_FALSE(o.Get("/a"));
  o.Behind("/a");  // a change
  const int64_t first = now_;
  now_ += 10;
  o.Behind("/a");  // a later one keeps the first time
  EXPECT_EQ(o.Get("/a")->behindSince, first);

  o.RunStarted("/a");
  now_ += 5;
  o.RunEnded("/a", "c1", true, "");
  auto covered = o.Get("/a");
  EXPECT_FALSE(covered->behindSince) << "the run covered the changes before it";
  EXPECT_EQ(covered->lastSuccessAt, now_);
  EXPECT_EQ(covered->succeeded, true);
  EXPECT_EQ(covered->cid, "c1");

  // This run begins at 1'700'000'015 and the changes come at ...018 and ...021; the earlier of the
  // two must remain.
  o.RunStarted("/a");
  now_ += 3;
  const int64_t during = now_;
  o.Behind("/a");  // a change while the run goes on
  now_ += 3;
  o.Behind("/a");
  o.RunEnded("/a", "c2", true, "");
  EXPECT_EQ(o.Get("/a")->behindSince, during) << "a change during the run is not covered by it";
}

TEST_F(FolderOutcomesTest, AFailedRunLeavesTheFolderBehindSinceItBeganAndKeepsTheLastSuccess) {
  FolderOutcomes o(nullptr, Wall());
  o.RunStarted("/a");
  o.RunEnded("/a", "ok11", true, "");
  const int64_t success = now_;
  now_ += 60;
  const int64_t started = now_;
  o.RunStarted("/a");
  now_ += 7;
  o.RunEnded("/a", "bad2", false, "error when trying to update folder backup status");
  auto failed = o.Get("/a");
  EXPECT_EQ(failed->succeeded, false);
  EXPECT_EQ(failed->error, "error when trying to update folder backup status");
  EXPECT_EQ(failed->endedAt, now_);
  EXPECT_EQ(failed->lastSuccessAt, success);
  // No change was marked, so the time comes from the run's start, 1'700'000'060, not its end at
  // ...067.
  EXPECT_EQ(failed->behindSince, started);
}

TEST_F(FolderOutcomesTest, OutcomesOutliveTheAgentAndARemovedFolderGoes) {
  {
    FolderOutcomes o(Open(), Wall());
    o.RunStarted("/a");
    o.RunEnded("/a", "Ab12", false, "device gone");
    o.RunStarted("/b");
    o.RunEnded("/b", "Cd34", true, "");
  }
  now_ += 100;
  FolderOutcomes again(Open(), Wall());
  auto a = again.Get("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cid, "Ab12");
  EXPECT_EQ(a->succeeded, false);
  EXPECT_EQ(a->error, "device gone");
  EXPECT_EQ(a->endedAt, now_ - 100);
  // The clock stood still during that run, so its start and end are the same second.
  EXPECT_EQ(a->behindSince, now_ - 100);
  ASSERT_TRUE(again.Get("/b"));
  EXPECT_EQ(again.Get("/b")->lastSuccessAt, now_ - 100);

  again.Forget("/a");
  // `again` is still alive here, so Forget must have stored the removal itself, not left it to
  // destruction.
  FolderOutcomes third(Open(), Wall());
  EXPECT_FALSE(third.Get("/a"));
  EXPECT_TRUE(third.Get("/b"));
}

TEST_F(FolderOutcomesTest, ASectionOfAnotherFormIsReadAsFarAsItGoes) {
  auto state = Open();
  // A number where cid is text costs only that field, and the malformed /b must not stop /a from
  // being read.
  ASSERT_TRUE(state->SetSection(FolderOutcomes::kSection,
                                {{"/a", {{"cid", 5}, {"succeeded", true}, {"ended_at", 12}}}, {"/b", "not an object"}}));
  FolderOutcomes o(state, Wall());
  auto a = o.Get("/a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->cid);
  EXPECT_EQ(a->succeeded, true);
  EXPECT_EQ(a->endedAt, 12);
}

}  // namespace
}  // namespace halvo
