/*
 * Checks that one InstanceLock at a time can hold a folder, and that a busy lock is told apart
 * from other errors.
 */
#include "agent/runtime/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(InstanceLockTest, ASecondHolderIsRefusedWithTheFirstOnesPidUntilTheFirstGoes) {
  TempDir dir;
  std::optional<InstanceLock> first;
  {
    auto lock = InstanceLock::Acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error().text();
    // The moved-from lock is destroyed at the end of this block, which must not release what first
    // now holds.
    first.emplace(std::move(*lock));
  }
  EXPECT_EQ(ReadFile(dir.Join(kInstanceLockFile)), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(kInstanceLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Asked from the same process, so the lock must also conflict between two holders with one pid.
  auto second = InstanceLock::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(Error::Kind::kBusy));
  // The text is the bare pid, without the newline that the file has.
  EXPECT_EQ(second.error().text(), std::to_string(::getpid()));

  first.reset();
  auto third = InstanceLock::Acquire(dir.path());
  EXPECT_TRUE(third) << third.error().text();
}

TEST(InstanceLockTest, AFolderThatCannotHoldTheFileIsAnOrdinaryError) {
  TempDir dir;
  auto lock = InstanceLock::Acquire(dir.Join("missing"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(Error::Kind::kBusy));
  EXPECT_NE(lock.error().text().find("No such file or directory"), std::string::npos) << lock.error().text();
}

}  // namespace
}  // namespace halvo
