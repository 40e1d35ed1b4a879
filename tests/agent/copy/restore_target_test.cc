/*
 * Tests the two checks that come before a restore and the writer that puts restored files in
 * place. CheckRestoreTarget judges the target folder against the backed-up one, and RestoreSubPath
 * splits the path asked for into names. RestoreTarget::Open then gives a target whose Begin starts
 * a file from such a list of names; the content goes in through Write, and Place gives the file
 * its name and time. A file dropped before Place must leave nothing behind. The tests work on real
 * folders and links in a temporary directory, since links and renames are what matters here.
 */
#include "agent/copy/restore_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvo::copy {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Each row is one target with the exact error text wanted. Overwrite lifts two refusals, the
// folder that is not empty and the backed-up folder itself, but not those for a plain file or for
// a place inside the backed-up folder.
TEST(CheckRestoreTargetTest, RefusesWhatARestoreMustNotWriteInto) {
  TempDir dir;
  const std::string folder = dir.Join("home/Docs");
  dir.WriteFile("home/Docs/a.txt", "a");
  dir.WriteFile("full/x", "x");
  dir.WriteFile("file", "f");
  fs::create_directories(dir.Join("empty"));
  fs::create_directory_symlink(dir.Join("empty"), dir.Join("link"));
  fs::create_directory_symlink(folder, dir.Join("alias"));  // the folder under another name
  struct Case {
    const char* name;
    std::string target;
    bool overwrite;
    std::string error;  // "" when allowed
  };
  // The alias rows show that links are resolved before the comparison: "alias" is reported as the
  // folder itself, not as a symbolic link. The "inside" rows name paths that do not exist yet, so
  // the check has to work from the part of the path that does.
  const Case cases[] = {
      {"a new folder, parents too", dir.Join("new/deeper"), false, ""},
      {"an empty folder", dir.Join("empty"), false, ""},
      {"a relative path", "restored", false, "restore target \"restored\" is not an absolute path"},
      {"a folder that is not empty", dir.Join("full"), false,
       "restore target " + dir.Join("full") + " is not empty: name an empty or new folder, or give --overwrite"},
      {"a folder that is not empty, with --overwrite", dir.Join("full"), true, ""},
      {"a file", dir.Join("file"), true, "restore target " + dir.Join("file") + " is not a folder"},
      {"a link", dir.Join("link"), false, "restore target " + dir.Join("link") + " is a symbolic link"},
      {"the folder itself", folder, false,
       "restore target " + folder + " is the backed-up folder itself: give --overwrite to restore into it"},
      {"the folder itself, with a trailing slash and --overwrite", folder + "/", true, ""},
      {"the folder through a link to it", dir.Join("alias"), false,
       "restore target " + dir.Join("alias") + " is the backed-up folder itself: give --overwrite to restore into it"},
      {"inside the folder", folder + "/sub/new", true,
       "restore target " + folder + "/sub/new lies inside the backed-up folder " + folder},
      {"inside the folder through a link to it", dir.Join("alias/sub"), true,
       "restore target " + dir.Join("alias/sub") + " lies inside the backed-up folder " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckRestoreTarget(folder, c.target, c.overwrite);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }
}

// Empty and "." parts fall away, so "photos/./2024//" gives two names, and an empty path gives
// none. In "a/../../b" the first ".." undoes "a" and the second climbs out, which is refused.
TEST(RestoreSubPathTest, TakesRelativePathsAndRefusesTheRest) {
  EXPECT_EQ(RestoreSubPath("").value(), std::vector<std::string>{});
  EXPECT_EQ(RestoreSubPath("photos/./2024//").value(), (std::vector<std::string>{"photos", "2024"}));
  EXPECT_EQ(RestoreSubPath("/etc").error().text(), "restore path \"/etc\" must be relative to the folder");
  EXPECT_EQ(RestoreSubPath("a/../../b").error().text(), "restore path \"a/../../b\" leaves the folder");
  EXPECT_EQ(RestoreSubPath("..").error().text(), "restore path \"..\" leaves the folder");
}

// Reads the time of the entry itself and does not follow a link. The seconds are widened before
// the multiplication because the result needs 64 bits. The struct starts zeroed, so a path that
// cannot be read gives 0.
int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Counts unfinished files by the prefix of their names, at any depth, so a test need not know in
// which folder the writer keeps them.
size_t Temporaries(const std::string& root) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.path().filename().string().starts_with(".halvo-restore-");
  return n;
}

// Follows three files to their three ends: placed under the name, placed under the name with a
// suffix, and dropped. Neither the target "t" nor the folders "a/b" exist beforehand.
TEST(RestoreTargetTest, AFileAppearsUnderItsNameOnlyOncePlacedWithItsTime) {
  TempDir dir;
  auto target = RestoreTarget::Open(dir.Join("t"));
  ASSERT_TRUE(target) << target.error().text();
  auto file = (*target)->Begin({"a", "b", "c.txt"});
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->Write("hello "));
  ASSERT_TRUE((*file)->Write("world"));
  EXPECT_FALSE(fs::exists(dir.Join("t/a/b/c.txt"))) << "not before it is complete";
  EXPECT_EQ(Temporaries(dir.Join("t")), 1u);
  // The time has a part below the second, so a writer that kept whole seconds only would fail the
  // comparison further down.
  ASSERT_TRUE((*file)->Place(int64_t{1700000000} * 1000000000 + 123456789));
  file->reset();
  EXPECT_EQ(ReadFile(dir.Join("t/a/b/c.txt")), "hello world");
  EXPECT_EQ(MtimeNs(dir.Join("t/a/b/c.txt")), int64_t{1700000000} * 1000000000 + 123456789);

  auto kept = (*target)->Begin({"a", "m.bin"});
  ASSERT_TRUE(kept);
  ASSERT_TRUE((*kept)->Write("not as sent"));
  // The suffix is added to the full name, giving "m.bin.mismatch", and nothing appears under the
  // plain name. Without a time the call still succeeds.
  ASSERT_TRUE((*kept)->Place(std::nullopt, ".mismatch"));
  EXPECT_EQ(ReadFile(dir.Join("t/a/m.bin.mismatch")), "not as sent");
  EXPECT_FALSE(fs::exists(dir.Join("t/a/m.bin")));

  auto dropped = (*target)->Begin({"gone.txt"});
  ASSERT_TRUE(dropped);
  ASSERT_TRUE((*dropped)->Write("half"));
  // Destroying the file without Place is what removes its temporary.
  dropped->reset();  // a stopped or failed read
  EXPECT_FALSE(fs::exists(dir.Join("t/gone.txt")));
  // The file behind "kept" is still alive here, so the zero also shows that Place itself leaves no
  // temporary.
  EXPECT_EQ(Temporaries(dir.Join("t")), 0u);
}

// The folder "outside" is the witness: it must stay empty, whatever is tried through links that
// lead to it.
TEST(RestoreTargetTest, NothingIsWrittenThroughALinkOrIntoAFolderOfTheName) {
  TempDir dir;
  fs::create_directories(dir.Join("outside"));
  fs::create_directories(dir.Join("t/dir"));
  fs::create_directory_symlink(dir.Join("outside"), dir.Join("t/via"));
  dir.WriteFile("t/plain", "a file");
  auto target = RestoreTarget::Open(dir.Join("t"));
  ASSERT_TRUE(target);

  auto through = (*target)->Begin({"via", "x.txt"});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "refused to restore through " + dir.Join("t/via") + ": not a folder (a link or a file)");
  auto intoFile = (*target)->Begin({"plain", "x.txt"});
  ASSERT_FALSE(intoFile);
  EXPECT_TRUE(fs::is_empty(dir.Join("outside")));

  // Begin checks the names on its own: no "..", no slash within a name, no empty name and no empty
  // list.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"..", "x"}, std::vector<std::string>{"a/b"},
                                              std::vector<std::string>{""}, std::vector<std::string>{}}) {
    EXPECT_FALSE((*target)->Begin(bad));
  }

  // A folder under the file's name stays; the file is not placed.
  auto overFolder = (*target)->Begin({"dir"});
  // Begin succeeds although a folder has the name; the clash shows only when the file is to be
  // placed.
  ASSERT_TRUE(overFolder);
  EXPECT_FALSE((*overFolder)->Place(std::nullopt));
  EXPECT_TRUE(fs::is_directory(dir.Join("t/dir")));

  // A link under the file's name is replaced, not followed.
  fs::create_symlink(dir.Join("outside/target.txt"), dir.Join("t/linked.txt"));
  auto overLink = (*target)->Begin({"linked.txt"});
  ASSERT_TRUE(overLink);
  ASSERT_TRUE((*overLink)->Write("content"));
  ASSERT_TRUE((*overLink)->Place(std::nullopt));
  EXPECT_FALSE(fs::is_symlink(dir.Join("t/linked.txt")));
  EXPECT_TRUE(fs::is_empty(dir.Join("outside")));
}

}  // namespace
}  // namespace halvo::copy
