// What pause and start send, built from the flags and the listing.
#include <gtest/gtest.h>

#include "cli/cmd/backups_pause.h"
#include "cli/cmd/backups_start.h"

namespace halvo::cli {
namespace {

// Sets just the two paths, so the other fields keep their defaults and the optional ones stay out
// of the encoded JSON.
FolderBackup Listed(const std::string& client, const std::string& backup) {
  FolderBackup b;
  b.ClientFolderPath = client;
  b.BackupFolderPath = backup;
  return b;
}

TEST(StartRequestTest, RemovesOneLeadingDevicePrefix) {
  struct Case {
    const char* given;
    const char* sent;
  };
  // The prefix must stand at the very start, in lower case and with its slash. It is removed once,
  // so a doubled prefix keeps its second copy, and a path that is nothing but the prefix becomes
  // empty.
  const Case cases[] = {
      {"files:/DATA/Backup", "DATA/Backup"},
      {"files:/files:/DATA", "files:/DATA"},
      {"DATA/Backup", "DATA/Backup"},
      {"/DATA/Backup", "/DATA/Backup"},
      {"files:DATA", "files:DATA"},
      {"Files:/DATA", "Files:/DATA"},
      {"x/files:/DATA", "x/files:/DATA"},
      {"files:/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    BackupsStartFlags flags;
    flags.ClientFolderPath = "/home/u/Docs";
    flags.BackupFolderPath = c.given;
    EXPECT_EQ(StartRequest(flags).BackupFolderPath, c.sent);
  }
}

// Both settings are sent even when the flags are untouched, with history kept and the backup not
// paused by default.
TEST(StartRequestTest, AlwaysCarriesPausedAndKeepHistoryCopy) {
  BackupsStartFlags flags;
  flags.ClientFolderPath = "/home/u/Docs";
  flags.BackupFolderPath = "files:/DATA/Backup";
  EXPECT_EQ(EncodeJSON(StartRequest(flags)),
            R"({"backup_folder_path":"DATA/Backup","client_folder_path":"/home/u/Docs","keep_history_copy":true,"paused":false})");
  flags.Paused = true;
  flags.KeepHistoryCopy = false;
  EXPECT_EQ(EncodeJSON(StartRequest(flags)),
            R"({"backup_folder_path":"DATA/Backup","client_folder_path":"/home/u/Docs","keep_history_copy":false,"paused":true})");
}

TEST(FindFolderBackupTest, CleanFormMatchesAndLastMatchWins) {
  // Three entries equal /a once cleaned, and the last of them, "second", must win. /A and /ab
  // guard against ignoring case and against matching by prefix.
  const std::vector<FolderBackup> listed = {Listed("/a", "first"), Listed("/a/", "slash"), Listed("/A", "upper"),
                                            Listed("/ab", "longer"), Listed("/a", "second")};
  auto found = FindFolderBackup(listed, "/a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->BackupFolderPath, "second");
  EXPECT_EQ(FindFolderBackup({Listed("/b/", "x")}, "/b")->BackupFolderPath, "x");
  // Cleaning drops doubled slashes, "." parts and a trailing slash, so this listed path becomes
  // /c/d.
  EXPECT_EQ(FindFolderBackup({Listed("/c//d/./", "y")}, "/c/d")->BackupFolderPath, "y");
  EXPECT_FALSE(FindFolderBackup({Listed("/ab", "x")}, "/a").has_value());
  EXPECT_FALSE(FindFolderBackup({}, "/b").has_value());
}

// Sizes, counts, progress, times and the session are set here so that their absence from the
// encoded copy means something. The copy is paused although the original is not.
TEST(PausedCopyTest, KeepsOnlyPathsAndHistorySetting) {
  FolderBackup full = Listed("/a", "DATA/a");
  full.ClientFolderSize = 10;
  full.BackupFolderCount = 2;
  full.InProgress = true;
  full.LastBackupTime = 5;
  full.Paused = false;
  full.Session = FolderBackupSession{3, 1.5f, FolderBackupSessionStage::kTransfer};
  EXPECT_EQ(EncodeJSON(PausedCopy(full)), R"({"backup_folder_path":"DATA/a","client_folder_path":"/a","paused":true})");
  // An unset history setting stays out of the copy above, while an explicit false is carried
  // along, so pausing does not lose it.
  full.KeepHistoryCopy = false;
  EXPECT_EQ(EncodeJSON(PausedCopy(full)),
            R"({"backup_folder_path":"DATA/a","client_folder_path":"/a","keep_history_copy":false,"paused":true})");
}

}  // namespace
}  // namespace halvo::cli
