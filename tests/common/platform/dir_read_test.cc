/*
 * Runs ReadDirectory against real directories built in a TempDir and checks what it hands to its
 * callback. Each test opens a descriptor through OpenFd and passes it to ReadAll, which gathers
 * the reported names and types into a map; the test then compares that map, the Result, or both.
 * Opening stays with the test, so the descriptor outlives the listing and can be used again after
 * it.
 */
#include "common/platform/dir_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace halvo::platform {
namespace {

using testing::TempDir;

// Closes the descriptor when the test's scope ends, also on the early return of a failed ASSERT. A
// failed open leaves a negative value, which the destructor skips.
class OpenFd {
 public:
  explicit OpenFd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The map is keyed by name, so a name reported twice shows up once and the size checks count
// distinct names.
std::map<std::string, ListedType> ReadAll(int fd, Result<void>& result) {
  std::map<std::string, ListedType> seen;
  result = ReadDirectory(fd, [&](std::string_view name, ListedType type) { seen[std::string(name)] = type; });
  return seen;
}

// A file system may leave the type to lstat; it must never report a wrong one.
void ExpectTypeOrUnknown(const std::map<std::string, ListedType>& seen, const std::string& name, ListedType want) {
  SCOPED_TRACE(name);
  auto it = seen.find(name);
  ASSERT_NE(it, seen.end());
  if (it->second != ListedType::kUnknown) EXPECT_EQ(it->second, want);
}

TEST(ReadDirectoryTest, ListsEveryEntryWithItsOwnTypeWithoutFollowingLinks) {
  TempDir dir;
  dir.WriteFile("file", "x");
  std::filesystem::create_directory(dir.Join("sub"));
  // The target is relative to the link's own directory, so this link resolves to sub; a listing
  // that followed it would report a directory here.
  std::filesystem::create_symlink("sub", dir.Join("link-to-dir"));
  std::filesystem::create_symlink("missing", dir.Join("dangling"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);

  OpenFd fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd.get(), 0);
  Result<void> result = Ok();
  auto seen = ReadAll(fd.get(), result);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(seen.size(), 7u);  // the five and "." and ".."
  ExpectTypeOrUnknown(seen, ".", ListedType::kDirectory);
  ExpectTypeOrUnknown(seen, "..", ListedType::kDirectory);
  ExpectTypeOrUnknown(seen, "file", ListedType::kRegular);
  ExpectTypeOrUnknown(seen, "sub", ListedType::kDirectory);
  ExpectTypeOrUnknown(seen, "link-to-dir", ListedType::kSymlink);
  ExpectTypeOrUnknown(seen, "dangling", ListedType::kSymlink);
  ExpectTypeOrUnknown(seen, "fifo", ListedType::kOther);
}

// More names than one read of the system's entries holds.
TEST(ReadDirectoryTest, ReadsLargeDirectoriesToTheEnd) {
  TempDir dir;
  // With names of 201 to 204 bytes, 1500 files make about 300 KB of names alone.
  const std::string longName(200, 'n');
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) dir.WriteFile(longName + std::to_string(i), "");
  OpenFd fd(dir.path(), O_RDONLY | O_DIRECTORY);
  Result<void> result = Ok();
  auto seen = ReadAll(fd.get(), result);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(seen.size(), kFiles + 2u);
  EXPECT_TRUE(seen.count(longName + "0"));
  EXPECT_TRUE(seen.count(longName + std::to_string(kFiles - 1)));
}

TEST(ReadDirectoryTest, LeavesTheDescriptorOpenForTheCaller) {
  TempDir dir;
  dir.WriteFile("a", "");
  OpenFd fd(dir.path(), O_RDONLY | O_DIRECTORY);
  Result<void> result = Ok();
  ReadAll(fd.get(), result);
  ASSERT_TRUE(result);
  // The walk opens entries relative to the directory after listing it.
  struct stat st {};
  EXPECT_EQ(::fstatat(fd.get(), "a", &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ReadDirectoryTest, ANonDirectoryIsTheSystemsError) {
  TempDir dir;
  // Without O_DIRECTORY the open succeeds on a regular file, so the failure has to come from
  // ReadDirectory itself.
  OpenFd file(dir.WriteFile("plain", "x"), O_RDONLY);
  Result<void> result = Ok();
  auto seen = ReadAll(file.get(), result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Not a directory");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace halvo::platform
