/*
 * Checks how backup health is judged and put into words: durations are parsed into seconds, folder
 * and device states are turned into a list of problems, and a run's errors are rendered as text.
 * The first two tests walk tables of cases, with a trace naming the one that failed. Times are
 * fixed numbers and the time zone is set to UTC, so the expected messages can be compared word for
 * word.
 */
#include "cli/cmd/backups_health.h"

#include <gtest/gtest.h>

#include "cli/cmd/backups_errors.h"
#include "tz_guard.h"

namespace halvo::cli {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ParseDurationTest, WholeNumbersWithTheirUnits) {
  struct Case {
    const char* text;
    // Zero cannot mark a refusal, since "0s" is a valid duration.
    int64_t seconds;  // -1: refused
  };
  // Units add up: 2h30m is 2 * 3600 + 30 * 60 = 9000. A bare number, a sign and a fraction are
  // refused. The last entry is well formed and, at about 8.64e18 seconds, would still fit int64_t,
  // yet it is refused too.
  const Case kCases[] = {{"90s", 90},   {"30m", 1800}, {"1h", 3600}, {"2h30m", 9000}, {"1d", 86400}, {"0s", 0},
                         {"", -1},      {"1", -1},     {"h", -1},    {"1x", -1},      {"-1h", -1},  {"1.5h", -1},
                         {"99999999999999d", -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.seconds < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), std::string("invalid duration \"") + c.text +
                                        "\" (use e.g. 90s, 30m, 1h, 2h30m, 1d)");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->count(), c.seconds);
    }
  }
}

TEST(HealthProblemsTest, OneLinePerProblemTheDeviceFirstPausedFoldersLeftOut) {
  halvo::testing::TZGuard utc("UTC");
  // This is 2023-11-14T22:13:20Z, from which the times in the messages follow: now - 3600 is
  // 21:13:20Z and now - 120 is 22:11:20Z.
  const int64_t now = 1'700'000'000;
  auto folder = [](const char* path, std::optional<bool> succeeded, std::optional<int64_t> behind, bool paused = false) {
    FolderBackup b;
    b.ClientFolderPath = path;
    b.LastBackupSucceeded = succeeded;
    // A fixed 1000 seconds before now, which the failure message shows as 21:56:40Z.
    if (succeeded) b.LastBackupTime = 1'699'999'000;
    b.BehindSince = behind;
    b.Paused = paused;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<FolderBackup> backups;
    std::optional<DeviceStatus> device;
    std::vector<HealthProblem> want;
  };
  DeviceStatus down{false, now - 120, std::string("Post \"http://dev/v2/files\": Couldn't connect"), now - 5};
  // The limit is never set here, so the default of one hour applies: 3599 seconds behind gives no
  // problem, 3600 does. In the last case /a is only 60 seconds behind and is reported just for its
  // failure, while /p has failed and is far behind but yields nothing because it is paused.
  const Case kCases[] = {
      {"all well", {folder("/a", true, std::nullopt), folder("/b", true, now - 3599)}, DeviceStatus{}, {}},
      {"behind for the limit",
       {folder("/a", true, now - 3600)},
       std::nullopt,
       {{"behind", "/a",
         "folder /a: behind for 1 hours and 0 minutes (since 2023-11-14T21:13:20Z), longer than 1 hours and 0 "
         "minutes"}}},
      {"a failed run with its error, and the device",
       {folder("/a", false, now - 60), folder("/p", false, now - 99999, true)},
       down,
       {{"device", "", "device not reachable since 2023-11-14T22:11:20Z: Post \"http://dev/v2/files\": Couldn't connect"},
        {"failed", "/a", "folder /a: the last backup failed (2023-11-14T21:56:40Z): device gone"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HealthInput in;
    in.Backups = c.backups;
    in.Device = c.device;
    // Only the first line of a run error reaches the message. The entry is set for every case, but
    // it shows up only where /a has failed.
    in.RunErrors["/a"] = "device gone\nand more";
    in.Now = system_clock::time_point(seconds(now));
    auto lines = [](const std::vector<HealthProblem>& problems) {
      std::vector<std::string> out;
      for (const auto& p : problems) out.push_back(p.Kind + " | " + p.ClientFolderPath + " | " + p.Message);
      return out;
    };
    EXPECT_EQ(lines(HealthProblems(in)), lines(c.want));
  }
}

TEST(BackupErrorsTextTest, ARunThatFailedAsAWholeSaysWhy) {
  BackupErrors errors;
  errors.ClientFolderPath = "/a";
  errors.CID = "Ab12";
  errors.Succeeded = false;
  errors.RunError = "error when trying to update folder backup status\tat server side";
  // The tab inside the error is printed as a backslash and a t, since real tabs separate the
  // columns of the table.
  EXPECT_EQ(BackupErrorsText(errors), "The last backup run failed: error when trying to update folder backup status\\tat server side\n");
  // With a failed file as well, the table comes first, then the reason for the whole run, then the
  // count.
  errors.Count = 1;
  errors.Errors = {{"x.bin", "507 Insufficient Storage"}};
  EXPECT_EQ(BackupErrorsText(errors),
            "PATH\tMESSAGE\nx.bin\t507 Insufficient Storage\nThe last backup run failed: error when trying to update "
            "folder backup status\\tat server side\n1 failed file in the last backup run.\n");
}

}  // namespace
}  // namespace halvo::cli
