// Listings at the same moment share sweeps of the folders on disk, but a
// listing never takes the results of a sweep that began before it asked:
// the folder may have gone meanwhile.
#include "agent/backup/folder_examination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const FolderSettingsTable> Table(std::initializer_list<const char*> folders) {
  FolderSettingsTable t;
  for (const char* f : folders) t[f] = BackupSettings{};
  return std::make_shared<const FolderSettingsTable>(std::move(t));
}

// A probe whose first call waits until Release, and that says the folder is
// gone from the second call on.
class GatedProbe {
 public:
  // Whether the first call throws when released instead of answering.
  explicit GatedProbe(bool firstThrows = false) : firstThrows_(firstThrows) {}

  bool operator()(const std::string&) {
    const int n = ++calls_;
    if (n == 1) {
      entered_.set_value();
      released_.wait();
      if (firstThrows_) throw std::runtime_error("probe failed");
      return false;
    }
    return true;
  }
  void WaitEntered() { ASSERT_EQ(enteredFuture_.wait_for(10s), std::future_status::ready); }
  void Release() { release_.set_value(); }
  int Calls() const { return calls_; }

 private:
  const bool firstThrows_;
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::future<void> enteredFuture_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(FolderExaminationTest, ListingsAskingDuringASweepShareTheNextOneNotThatOne) {
  GatedProbe probe;
  FolderExamination examination([&](const std::string& f) { return probe(f); });
  auto table = Table({"/x"});
  auto first = std::async(std::launch::async, [&] { return examination.Examine(table); });
  probe.WaitEntered();
  auto second = std::async(std::launch::async, [&] { return examination.Examine(table); });
  auto third = std::async(std::launch::async, [&] { return examination.Examine(table); });
  ASSERT_TRUE(halvo::testing::Eventually([&] { return examination.Waiting() == 2; }));
  probe.Release();
  EXPECT_EQ(first.get(), std::vector<bool>{false});
  EXPECT_EQ(second.get(), std::vector<bool>{true}) << "the sweep under way began before it asked";
  EXPECT_EQ(third.get(), std::vector<bool>{true});
  EXPECT_EQ(probe.Calls(), 2) << "the two that waited together share one sweep";
}

TEST(FolderExaminationTest, AnotherTableIsSweptAtOnceAndCallsOneAfterAnotherEachSweep) {
  GatedProbe probe;
  std::atomic<int> otherCalls{0};
  FolderExamination examination([&](const std::string& f) {
    if (f == "/y") return ++otherCalls % 2 == 1;
    return probe(f);
  });
  auto table = Table({"/x"});
  auto first = std::async(std::launch::async, [&] { return examination.Examine(table); });
  probe.WaitEntered();
  // Another table's sweep neither waits for the one under way nor shares it.
  auto other = std::async(std::launch::async, [&] { return examination.Examine(Table({"/y"})); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), std::vector<bool>{true});
  probe.Release();
  EXPECT_EQ(first.get(), std::vector<bool>{false});

  // One after another, each call looks again.
  auto y = Table({"/y"});
  EXPECT_EQ(examination.Examine(y), std::vector<bool>{false});
  EXPECT_EQ(examination.Examine(y), std::vector<bool>{true});
  EXPECT_EQ(examination.Examine(table), std::vector<bool>{true});
  EXPECT_EQ(otherCalls.load(), 3);
  EXPECT_EQ(probe.Calls(), 2);
}

// A sweep that fails leaves no listing waiting for it for ever.
TEST(FolderExaminationTest, ASweepThatThrowsHasTheWaitingCallsSweepThemselves) {
  GatedProbe probe(true);
  FolderExamination examination([&](const std::string& f) { return probe(f); });
  auto table = Table({"/x"});
  auto first = std::async(std::launch::async, [&] { return examination.Examine(table); });
  probe.WaitEntered();
  auto second = std::async(std::launch::async, [&] { return examination.Examine(table); });
  ASSERT_TRUE(halvo::testing::Eventually([&] { return examination.Waiting() == 1; }));
  probe.Release();
  EXPECT_THROW(first.get(), std::runtime_error);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::vector<bool>{true});
}

}  // namespace
}  // namespace halvo
