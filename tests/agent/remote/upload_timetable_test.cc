/*
 * Checks how upload limit text becomes a weekly timetable: what is accepted and how it is written
 * back, what is refused and with which words, and which rate holds at a given moment. The text
 * tests compare whole strings, so a changed message or spelling shows up here. The lookup tests
 * parse a table, build moments with At and compare what RateAt returns. The moment is passed in,
 * so no test depends on the real clock, and the tests share no state.
 */
#include "agent/remote/upload_timetable.h"

#include <gtest/gtest.h>

namespace halvo::remote {
namespace {

// Units are powers of 1024, which is why 1000 stays "1000" below while 1024 becomes "1k".
constexpr BytesPerSecond kK = 1024;
constexpr BytesPerSecond kM = 1024 * 1024;

// Folds both outcomes into one string, so one table of cases can hold accepted values next to a
// refusal. The "error: " prefix keeps a refusal from passing for a written-back value.
std::string ParsedText(const std::string& text) {
  auto table = UploadTimetable::Parse(text);
  return table ? table->Text() : "error: " + table.error().text();
}

// Turns a clock time into seconds since midnight: 18:00 gives 64800 and 23:59:59 gives 86399.
// Nothing is range-checked, so callers must pass a real time of day.
WeekTime At(int weekday, int hour, int minute, int second = 0) { return WeekTime{weekday, hour * 3600 + minute * 60 + second}; }

// The order matters: the values serve as WeekTime weekdays, which count from Monday as 0, and the
// tables below name days such as Sat and expect them at kSat.
enum Day { kMon, kTue, kWed, kThu, kFri, kSat, kSun };

// A unit is used only if it divides the rate without a remainder, so the text loses nothing.
TEST(RateTextTest, LargestWholeUnit) {
  struct Case {
    BytesPerSecond rate;
    const char* text;
  };
  // 1536 * 1024 bytes is one and a half M, so it falls back to "1536k"; 1025 is no whole number of
  // k and stays a plain number.
  const Case kCases[] = {{kNoLimit, "off"},     {1000, "1000"},         {kK, "1k"},      {512 * kK, "512k"},
                         {1536 * kK, "1536k"},  {2 * kM, "2M"},         {1025, "1025"},  {kM * 1024, "1G"},
                         {kM * 1536, "1536M"}};
  for (const auto& c : kCases) EXPECT_EQ(RateText(c.rate), c.text) << c.rate;
}

// Writing back evens out spelling but not order: case, spaces and the hour's leading zero are
// normalised, while "18:00,off 08:00,2M" keeps its later entry first.
TEST(UploadTimetableTest, GoodValuesAreReadAndWrittenBack) {
  struct Case {
    const char* given;
    const char* written;
  };
  // Fractions are fine if the result is large enough: 1.5M is 1572864 bytes, exactly 1536k,
  // whereas 0.5k is 512 bytes and falls under the least limit of 1024.
  const Case kCases[] = {
      {"512k", "512k"},
      {"5M", "5M"},
      {"5m", "5M"},
      {"2048", "2k"},
      {"1.5M", "1536k"},
      {"0.5k", "error: invalid upload limit \"0.5k\": \"0.5k\" is below the least limit, 1k (1024 bytes per second); "
               "write off for no limit"},
      {"1G", "1G"},
      {"1024G", "1024G"},
      {"off", "off"},
      {"OFF", "off"},
      {"  2M  ", "2M"},
      {"08:00,2M 12:00,off 18:00,512k", "08:00,2M 12:00,off 18:00,512k"},
      {"8:00,2M\t18:00,off", "08:00,2M 18:00,off"},
      {"18:00,off 08:00,2M", "18:00,off 08:00,2M"},
      {"Mon-08:00,2M Sat-00:00,off", "Mon-08:00,2M Sat-00:00,off"},
      {"mon-08:00,2m sun-23:59,OFF", "Mon-08:00,2M Sun-23:59,off"},
      {"08:00,1M Sat-00:00,off", "08:00,1M Sat-00:00,off"},
      {"00:00,1k", "00:00,1k"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParsedText(c.given), c.written) << c.given;
}

// Each message quotes the whole value first and then the part at fault, so a user with a long
// timetable can find the bad entry.
TEST(UploadTimetableTest, BadValuesSayWhatIsWrong) {
  struct Case {
    const char* given;
    const char* error;
  };
  // Some cases pin down how the text is taken apart. An entry is split at its first comma, so
  // "08:00,2M,3M" complains about the rate "2M,3M". The number of 23 digits does not fit in 64
  // bits, yet must be reported as too great rather than wrap round to a small rate. Clashes are
  // found by moment, not spelling: "08:00" and "8:00" collide, and an entry without a day collides
  // with Wed-08:00 on Wednesday.
  const Case kCases[] = {
      {"", "invalid upload limit \"\": give a rate (512k, 5M), off, or a timetable such as \"08:00,2M 18:00,off\""},
      {"   ", "invalid upload limit \"   \": give a rate (512k, 5M), off, or a timetable such as \"08:00,2M 18:00,off\""},
      {"2X", "invalid upload limit \"2X\": \"2X\" is not a rate: write bytes per second as a number with k, M or G "
             "(512k, 5M), or off"},
      {"2MB", "invalid upload limit \"2MB\": \"2MB\" is not a rate: write bytes per second as a number with k, M or "
              "G (512k, 5M), or off"},
      {"-1M", "invalid upload limit \"-1M\": \"-1M\" is not a rate: write bytes per second as a number with k, M or "
              "G (512k, 5M), or off"},
      {"1.M", "invalid upload limit \"1.M\": \"1.M\" is not a rate: write bytes per second as a number with k, M or "
              "G (512k, 5M), or off"},
      {"0", "invalid upload limit \"0\": \"0\" is below the least limit, 1k (1024 bytes per second); write off for "
            "no limit"},
      {"1025G", "invalid upload limit \"1025G\": \"1025G\" is above the greatest limit, 1024G"},
      {"99999999999999999999999", "invalid upload limit \"99999999999999999999999\": \"99999999999999999999999\" "
                                  "is above the greatest limit, 1024G"},
      {"08:00", "invalid upload limit \"08:00\": \"08:00\" has no rate: write TIME,RATE (08:00,2M)"},
      {"08:00,2M 5M", "invalid upload limit \"08:00,2M 5M\": \"5M\" has no time: a rate without a time must be the "
                      "only entry"},
      {"2M 1M", "invalid upload limit \"2M 1M\": \"2M\" has no time: a rate without a time must be the only entry"},
      {"24:00,1M", "invalid upload limit \"24:00,1M\": \"24:00\" is not a time of day: write HH:MM, from 00:00 to "
                   "23:59"},
      {"08:60,1M", "invalid upload limit \"08:60,1M\": \"08:60\" is not a time of day: write HH:MM, from 00:00 to "
                   "23:59"},
      {"8:5,1M", "invalid upload limit \"8:5,1M\": \"8:5\" is not a time of day: write HH:MM, from 00:00 to 23:59"},
      {",1M", "invalid upload limit \",1M\": \"\" is not a time of day: write HH:MM, from 00:00 to 23:59"},
      {"08:00,", "invalid upload limit \"08:00,\": \"\" is not a rate: write bytes per second as a number with k, M "
                 "or G (512k, 5M), or off"},
      {"08:00,2M,3M", "invalid upload limit \"08:00,2M,3M\": \"2M,3M\" is not a rate: write bytes per second as a "
                      "number with k, M or G (512k, 5M), or off"},
      {"Mox-08:00,1M", "invalid upload limit \"Mox-08:00,1M\": \"Mox\" is not a day: write Mon, Tue, Wed, Thu, Fri, "
                       "Sat or Sun"},
      {"Monday-08:00,1M", "invalid upload limit \"Monday-08:00,1M\": \"Monday\" is not a day: write Mon, Tue, Wed, "
                          "Thu, Fri, Sat or Sun"},
      {"08:00,1M 08:00,off", "invalid upload limit \"08:00,1M 08:00,off\": \"08:00,1M\" and \"08:00,off\" both start "
                             "at 08:00"},
      {"08:00,1M Wed-08:00,off", "invalid upload limit \"08:00,1M Wed-08:00,off\": \"08:00,1M\" and "
                                 "\"Wed-08:00,off\" both start at Wed 08:00"},
      {"08:00,1M 8:00,2M", "invalid upload limit \"08:00,1M 8:00,2M\": \"08:00,1M\" and \"8:00,2M\" both start at "
                           "08:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    auto table = UploadTimetable::Parse(c.given);
    // Fatal, because there is no error to compare once a value was accepted; the table's text then
    // shows what it was taken for.
    ASSERT_FALSE(table) << table->Text();
    EXPECT_EQ(table.error().text(), c.error);
  }
}

// An entry holds from its own second until the second before the next one. After the day's last
// entry its rate carries on past midnight, so Monday 00:00 still has the 512k of Sunday 18:00.
TEST(UploadTimetableTest, ADailyTableSwitchesAtItsTimes) {
  auto table = UploadTimetable::Parse("08:00,2M 12:00,off 18:00,512k");
  ASSERT_TRUE(table);
  struct Case {
    WeekTime at;
    BytesPerSecond rate;
  };
  // The pairs sit on both sides of a switch: 11:59:59 is second 43199 and still 2M, 12:00 is
  // second 43200 and already off.
  const Case kCases[] = {
      {At(kMon, 0, 0), 512 * kK},  // the week before's last entry holds until the first
      {At(kMon, 7, 59, 59), 512 * kK},
      {At(kMon, 8, 0), 2 * kM},
      {At(kMon, 11, 59, 59), 2 * kM},
      {At(kMon, 12, 0), kNoLimit},
      {At(kMon, 17, 59, 59), kNoLimit},
      {At(kMon, 18, 0), 512 * kK},
      {At(kTue, 7, 59), 512 * kK},
      {At(kSun, 8, 0), 2 * kM},
      {At(kSun, 23, 59, 59), 512 * kK},
  };
  for (const auto& c : kCases) {
    // A failure prints the weekday number and the second of the day, so Monday 07:59:59 reads "0
    // 28799".
    EXPECT_EQ(table->RateAt(c.at), c.rate) << c.at.weekday << " " << c.at.secondOfDay;
  }
}

// With named days an entry can hold for days on end, and the week wraps round: early Monday looks
// back to Saturday's entry.
TEST(UploadTimetableTest, DaysHoldUntilTheNextEntryOfTheWeek) {
  auto table = UploadTimetable::Parse("Mon-08:00,2M Sat-00:00,off");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->RateAt(At(kMon, 7, 59)), kNoLimit);  // from Saturday before
  EXPECT_EQ(table->RateAt(At(kMon, 8, 0)), 2 * kM);
  EXPECT_EQ(table->RateAt(At(kWed, 3, 0)), 2 * kM);
  EXPECT_EQ(table->RateAt(At(kFri, 23, 59, 59)), 2 * kM);
  EXPECT_EQ(table->RateAt(At(kSat, 0, 0)), kNoLimit);
  EXPECT_EQ(table->RateAt(At(kSun, 23, 59, 59)), kNoLimit);

  // An entry without a day happens on every day, the named day's included.
  auto mixed = UploadTimetable::Parse("08:00,1M Sat-00:00,off");
  ASSERT_TRUE(mixed);
  // Saturday's midnight entry lasts only until the daily one at 08:00. On Friday at 07:59 the
  // entry in force is Thursday's 08:00.
  EXPECT_EQ(mixed->RateAt(At(kSat, 7, 59)), kNoLimit);
  EXPECT_EQ(mixed->RateAt(At(kSat, 8, 0)), kM);
  EXPECT_EQ(mixed->RateAt(At(kFri, 7, 59)), kM);
}

// A lone entry also covers the time before its own moment, because the search wraps back to the
// same entry a week or a day earlier.
TEST(UploadTimetableTest, OneEntryOrOneRateHoldsAllTheTime) {
  for (const char* text : {"3M", "Wed-12:00,3M", "12:00,3M"}) {
    SCOPED_TRACE(text);
    auto table = UploadTimetable::Parse(text);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->AlwaysOff());
    // Wednesday 11:59 and 12:00 straddle the switch of the entries at noon, where a gap would
    // show.
    for (WeekTime t : {At(kMon, 0, 0), At(kWed, 11, 59), At(kWed, 12, 0), At(kSun, 23, 59, 59)}) {
      EXPECT_EQ(table->RateAt(t), 3 * kM);
    }
  }
  // AlwaysOff depends on the rates, not on the number of entries: two entries that are both off
  // still mean no limit. A default-made table behaves like "off".
  auto off = UploadTimetable::Parse("08:00,off 18:00,off");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->AlwaysOff());
  EXPECT_TRUE(UploadTimetable().AlwaysOff());
  EXPECT_EQ(UploadTimetable().Text(), "off");
}

}  // namespace
}  // namespace halvo::remote
