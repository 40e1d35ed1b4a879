/*
 * Tests the owner of a file descriptor by asking the kernel, after a handover, whether the raw
 * number is still open. A test takes a descriptor from NewDescriptor(), keeps its number beside
 * the owner and looks it up with IsOpen(). The kernel hands out the lowest free number again, so
 * that look must come before anything else opens a descriptor.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace halvo {
namespace {

// Only EBADF counts as closed; F_GETFD reads the flags and changes nothing.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh descriptor of this process (a pipe's read end; the write end is
// closed at once, so each call costs one descriptor).
int NewDescriptor() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[1]);
  return fds[0];
}

TEST(UniqueFdTest, ClosesWhatItOwnsWhenItGoes) {
  int fd = NewDescriptor();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFdTest, EmptyOwnersCloseNothing) {
  UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  // open() fails with -1, the same value get() gives for an empty owner.
  UniqueFd failedOpen(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failedOpen);
  EXPECT_EQ(failedOpen.Close(), 0);
}

TEST(UniqueFdTest, MovingHandsOverOwnership) {
  int fd = NewDescriptor();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);

  // Assigning closes what the target owned before.
  int other = NewDescriptor();
  UniqueFd third(other);
  third = std::move(second);
  EXPECT_FALSE(IsOpen(other));
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(IsOpen(fd));
  // A self-move that closed the target's old descriptor first would close fd itself.
  third = std::move(third);
  EXPECT_TRUE(IsOpen(fd));
}

TEST(UniqueFdTest, ReleaseGivesUpAndResetReplaces) {
  int fd = NewDescriptor();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner);
  }
  // The owner's scope has ended, so a descriptor it still held would be closed by now.
  EXPECT_TRUE(IsOpen(fd));

  int other = NewDescriptor();
  UniqueFd owner(fd);
  owner.reset(other);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(owner.get(), other);
  owner.reset();
  EXPECT_FALSE(IsOpen(other));
  EXPECT_FALSE(owner);
}

TEST(UniqueFdTest, CloseReportsAndEmpties) {
  int fd = NewDescriptor();
  UniqueFd owner(fd);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
}  // namespace halvo
