/*
 * Checks that WriteFileAtomically ends with the wanted content and mode or fails without
 * leftovers, and that ReadWholeFile reports a missing file as its own kind of error. The tests
 * work on real files in a TempDir and count the folder's entries afterwards, since a forgotten
 * temporary file shows up as one entry too many.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type, so
// the result compares directly with values such as 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFileTest, WritesAndReplaces) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file before
    mode_t existingMode;
    IfFileExists ifExists;
    const char* want;
    mode_t wantMode;
  };
  const Case kCases[] = {
      {"new file is private", nullptr, 0, IfFileExists::kReplace, "new", 0600},
      {"replace keeps the mode", "old", 0644, IfFileExists::kReplace, "new", 0644},
      {"keep leaves an existing file", "old", 0644, IfFileExists::kKeep, "old", 0644},
      {"keep creates a missing file", nullptr, 0, IfFileExists::kKeep, "new", 0600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("f");
    if (c.existing) {
      dir.WriteFile("f", c.existing);
      // Set after creation, because the mode a new file gets depends on the umask.
      fs::permissions(path, static_cast<fs::perms>(c.existingMode));
    }
    auto r = WriteFileAtomically(path, "new", c.ifExists);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ReadFile(path), c.want);
    EXPECT_EQ(ModeOf(path), c.wantMode);
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << "a temporary file was left";
  }
}

TEST(AtomicFileTest, FailuresNameTheStepAndLeaveNothing) {
  TempDir dir;
  const std::string missing = dir.Join("gone/f");
  auto r = WriteFileAtomically(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "create temporary file for " + missing + ": No such file or directory");

  // A folder where the file should be: the rename fails after the write.
  fs::create_directories(dir.Join("d/sub"));
  auto over = WriteFileAtomically(dir.Join("d"), "x");
  ASSERT_FALSE(over);
  // rfind with position 0 matches at the start or not at all, so the test leaves open what follows
  // ".tmp-".
  EXPECT_EQ(over.error().text().rfind("rename " + dir.Join("d") + ".tmp-", 0), 0u) << over.error().text();
  // The one entry is d; the first failure must not have created the folder "gone" either.
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "the temporary file was left";
}

TEST(AtomicFileTest, ReadWholeFileTellsAMissingFile) {
  TempDir dir;
  auto missing = ReadWholeFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Error::Kind::kNotFound));
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("none") + ": No such file or directory");

  auto read = ReadWholeFile(dir.WriteFile("big", std::string(200000, 'z') + "end"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->size(), 200003u);
  EXPECT_EQ(read->substr(read->size() - 3), "end");
}

}  // namespace
}  // namespace halvo
