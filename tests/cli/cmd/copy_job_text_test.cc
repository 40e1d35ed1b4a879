/*
 * Feeds hand-filled progress and job records to the functions that word them for people, and
 * compares the exact text that comes back. One test covers the progress line, the other the
 * reports that close a verify and a restore.
 */
#include "cli/cmd/copy_job_text.h"

#include <gtest/gtest.h>

#include "cli/cmd/copy_job_watch.h"

namespace halvo::cli {
namespace {

TEST(CopyJobProgressTextTest, SaysWhatIsDoneTheRateAndTheTimeLeft) {
  struct Case {
    const char* name;
    CopyJobProgress p;
    const char* want;
  };
  // In the second case 2,000,000 bytes in 2 seconds make 976.56 KB/s at 1024 bytes per KB, and the
  // 4,000,000 bytes left take 4 s. Sizes are cut to whole units, so 3,000,000 bytes (2.86 MB) read
  // as 2 MB. While totals still grow, the file total gets a plus and no time left is given.
  const Case cases[] = {
      {"nothing read yet", {0, 1500, 0, 3000000, true, 0.5}, "0 of 1,500 files, 0 Bytes of 2 MB"},
      {"under way", {10, 1234567, 2000000, 6000000, true, 2}, "10 of 1,234,567 files, 1 MB of 5 MB, 976.56 KB/s, about 4 s left"},
      {"totals still growing", {3, 40, 1048576, 2097152, false, 1}, "3 of 40+ files, 1 MB of 2 MB, 1.00 MB/s"},
      {"an hour and more left", {1, 2, 1000, 4000000, true, 1}, "1 of 2 files, 1000 Bytes of 3 MB, 1000.00 Bytes/s, about 1 h 6 min left"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.p), c.want) << c.name;
}

TEST(CopyJobTextTest, ListsTheFirstDifferencesAndCountsTheRest) {
  CopyJob job;
  job.Kind = "verify";
  job.ClientFolderPath = "/d";
  job.DevicePath = "/B/c1/d";
  job.State = "done";
  job.Matches = false;
  job.Counts = {{"equal", 5}, {"missing", 102}};
  for (int i = 0; i < 100; ++i) job.Differences.push_back({"f" + std::to_string(i), "missing", 3, std::nullopt, std::nullopt});
  // The list holds 100 entries, so the "2 more" has to come from this count and not from the
  // list's length.
  job.DifferenceCount = 102;
  std::string text = VerifyText(job);
  EXPECT_TRUE(text.starts_with("DIFFERENCE\tPATH\tLOCAL\tDEVICE\nmissing\tf0\t3 Bytes\t-\n")) << text;
  EXPECT_TRUE(text.ends_with("missing\tf99\t3 Bytes\t-\n... and 2 more\nThe device's copy at /B/c1/d differs from /d as last "
                             "scanned (names and sizes): 102 missing on the device; 5 files equal.\n"))
      << text;

  CopyJob restore;
  restore.Kind = "restore";
  restore.ClientFolderPath = "/d";
  restore.Path = "sub";
  restore.Target = "/t";
  restore.State = "done";
  restore.Matches = true;
  restore.Counts = {{"restored", 1}};
  restore.Progress.BytesDone = 2048;
  EXPECT_EQ(RestoreText(restore), "Restored 1 file (2 KB) of /d/sub into /t.\n");
}

}  // namespace
}  // namespace halvo::cli
