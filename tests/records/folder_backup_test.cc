#include "records/folder_backup.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace halvo {
namespace {

// Integer members come from the agent's answers and from requests to the
// agent: a number that is no integer of the member's range is refused, never
// cast (a float out of range cast to an integer is undefined behaviour).
TEST(FolderBackupRecordTest, IntegerMembersTakeOnlyIntegersThatFit) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    int64_t want;
  };
  const Case kCases[] = {
      {"integer", "1717200000", true, 1717200000},
      {"negative", "-5", true, -5},
      {"largest", "9223372036854775807", true, INT64_MAX},
      {"smallest", "-9223372036854775808", true, INT64_MIN},
      {"above the range", "9223372036854775808", false, 0},
      {"largest unsigned", "18446744073709551615", false, 0},
      {"below the range", "-9223372036854775809", false, 0},
      {"huge float", "-2e59", false, 0},
      {"fraction", "1.5", false, 0},
      {"whole float", "3.0", false, 0},
      {"text", "\"5\"", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(R"({"client_folder_path":"/x","backup_folder_path":"/y","last_backup_time":)") +
                       c.value + R"(,"session":{"remaining_count":1}})";
    auto backup = DecodeJSON<FolderBackup>(text);
    ASSERT_EQ(backup.has_value(), c.ok) << (backup ? "" : backup.error().text());
    if (c.ok) {
      EXPECT_EQ(backup->LastBackupTime, c.want);
    }

    std::string nested = R"({"client_folder_path":"/x","backup_folder_path":"/y","session":{"remaining_count":)" +
                         std::string(c.value) + "}}";
    auto inSession = DecodeJSON<FolderBackup>(nested);
    ASSERT_EQ(inSession.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(inSession->Session->RemainingCount, c.want);
    }
  }
}

// The speed is a 32-bit float: a number beyond its range is refused rather
// than cast (which would give an infinity, written back as null), and what
// is taken survives an encoding.
TEST(FolderBackupRecordTest, SpeedTakesOnlyNumbersAFloatHolds) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    float want;
  };
  const Case kCases[] = {
      {"fraction", "123.456", true, 123.456f},
      {"integer", "7", true, 7.0f},
      {"negative", "-1.5", true, -1.5f},
      {"largest float", "3.4028234663852886e38", true, FLT_MAX},
      {"largest float's shortest text", "3.4028235e38", true, FLT_MAX},
      {"largest negative", "-3.4028235e38", true, -FLT_MAX},
      {"half a step past the largest", "3.4028235677973366e38", false, 0},
      {"beyond float", "1.2345e98", false, 0},
      {"beyond double", "1e999", false, 0},
      {"text", "\"fast\"", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text =
        std::string(R"({"client_folder_path":"/x","backup_folder_path":"/y","session":{"speed":)") + c.value + "}}";
    auto backup = DecodeJSON<FolderBackup>(text);
    ASSERT_EQ(backup.has_value(), c.ok) << (backup ? "" : backup.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(backup->Session->Speed, c.want);
    auto again = DecodeJSON<FolderBackup>(EncodeJSON(*backup));
    ASSERT_TRUE(again) << EncodeJSON(*backup);
    EXPECT_EQ(again->Session->Speed, c.want) << EncodeJSON(*backup);
  }
}

TEST(FolderBackupRecordTest, ListingWithABadIntegerIsAnErrorNotAPartialList) {
  auto listing = DecodeJSON<FolderBackupsOK>(
      R"({"data":[{"client_folder_path":"/a","backup_folder_path":"/b"},)"
      R"({"client_folder_path":"/c","backup_folder_path":"/d","client_folder_size":1e300}]})");
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().text().find("expected an integer"), std::string::npos) << listing.error().text();
}

}  // namespace
}  // namespace halvo
