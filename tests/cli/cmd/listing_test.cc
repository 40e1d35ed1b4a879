/*
 * Compares the complete rendered listing, blank lines and padding included. ListingText builds the
 * text, and Rendered sends it through a TabWriter with kListingSettings, which lines up the
 * columns as the user sees them. The current time and the zone are fixed, so the dates in the
 * expected text do not depend on the machine.
 */
#include "cli/cmd/listing.h"

#include <gtest/gtest.h>

#include "support/memory_writer.h"
#include "tz_guard.h"

namespace halvo::cli {
namespace {

using halvo::testing::MemoryWriter;
using halvo::testing::TZGuard;

std::string Rendered(const std::vector<FolderBackup>& backups, std::chrono::system_clock::time_point now) {
  MemoryWriter out;
  TabWriter writer(out, kListingSettings);
  // A fatal assertion needs a function that returns void, so a failure is noted here and the text
  // is still returned.
  EXPECT_TRUE(writer.Write(ListingText(backups, now)).has_value());
  EXPECT_TRUE(writer.Flush().has_value());
  return out.Text();
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(ListingTest, AbsentMembersPrintAsEmptyText) {
  TZGuard zone("UTC");
  // With just the paths set, the labels and separators still print around empty values, as in `( -
  // items)`. There is no session, so the stage, count and speed lines are missing.
  FolderBackup bare;
  bare.ClientFolderPath = "/srv/a";
  bare.BackupFolderPath = "b";
  EXPECT_EQ(Rendered({bare}, kNow),
            "\n"
            "       Original Folder: /srv/a ( -  items)\n"
            "         Backup Folder: b ( -  items)\n"
            "                Paused: \n"
            "           In Progress: \n"
            "   Keep History Copies: \n"
            "           Last Backup:  - \n"
            "          Last Created: \n"
            "\n");
}

TEST(ListingTest, NegativeMarkersAndAnEmptySession) {
  TZGuard zone("UTC");
  FolderBackup b;
  b.ClientFolderPath = "/srv/a";
  // Negative values are printed as they stand, and the zeros below print as 0, unlike absent
  // members, which print nothing.
  b.ClientFolderSize = -1;
  b.ClientFolderCount = -1;
  b.BackupFolderPath = "b";
  b.BackupFolderSize = 0;
  b.BackupFolderCount = 0;
  b.LastBackupSucceeded = false;
  b.LastBackupTime = 1700000000 - 90;
  // A session that is present but empty is enough to add its three lines; the speed keeps its `/s`
  // without a number.
  b.Session = FolderBackupSession{};
  EXPECT_EQ(Rendered({b}, kNow),
            "\n"
            "       Original Folder: /srv/a (-1 Bytes - -1 items)\n"
            "         Backup Folder: b (0 Bytes - 0 items)\n"
            "                Paused: \n"
            "           In Progress: \n"
            "   Keep History Copies: \n"
            "           Last Backup: Failed - 2023-11-14T22:11:50Z (1 minutes and 30 seconds ago)\n"
            "          Last Created: \n"
            "                 Stage: \n"
            "       Remaining Count: \n"
            "                 Speed: /s\n"
            "\n");
}

TEST(ListingTest, ControlCharactersInPathsAreEscapedSoTheyCannotForgeLinesOrColumns) {
  TZGuard zone("UTC");
  FolderBackup b;
  // Printed raw, the line break would start a false "Last Backup" line and the tab would open a
  // new column.
  b.ClientFolderPath = "/srv/a\n          Last Backup:\tSucceeded";
  b.BackupFolderPath = "b\r";
  EXPECT_EQ(Rendered({b}, kNow),
            "\n"
            "       Original Folder: /srv/a\\n          Last Backup:\\tSucceeded ( -  items)\n"
            "         Backup Folder: b\\r ( -  items)\n"
            "                Paused: \n"
            "           In Progress: \n"
            "   Keep History Copies: \n"
            "           Last Backup:  - \n"
            "          Last Created: \n"
            "\n");
}

// Not even the blank lines that surround an entry are written.
TEST(ListingTest, NoFolderBackupsIsNoText) { EXPECT_EQ(ListingText({}, kNow), ""); }

}  // namespace
}  // namespace halvo::cli
