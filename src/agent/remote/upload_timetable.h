// The upload limit as people write it: one rate ("512k", "5M"), "off", or a
// timetable of entries TIME,RATE that follows the local clock
// ("08:00,2M 12:00,off 18:00,512k"), where an entry may name a day of the
// week ("Mon-08:00,2M Sat-00:00,off").
//
// Rates are bytes per second; k, M and G are 1024, 1024² and 1024³ (either
// case), and a fraction is allowed ("1.5M"). An entry without a day stands
// for its time on every day. The entry in force is the latest one at or
// before the moment in the week, and before the week's first entry the last
// one of the week before, so a table of one entry holds all the time.
//
// A UploadTimetable is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::remote {

// Bytes per second; kNoLimit is "off".
using BytesPerSecond = int64_t;
inline constexpr BytesPerSecond kNoLimit = 0;
// Below this a limit would let each upload send a few bytes a second, too
// little for the server and libcurl to tell it from a stalled connection.
inline constexpr BytesPerSecond kLeastLimit = 1024;
inline constexpr BytesPerSecond kGreatestLimit = BytesPerSecond(1024) << 30;  // 1024G

// A moment of the local week.
struct WeekTime {
  int weekday = 0;      // 0 Monday ... 6 Sunday
  int secondOfDay = 0;  // 0 ... 86399
};

// The local wall clock as a moment of the week; tests give their own.
using LocalClock = std::function<WeekTime()>;
WeekTime LocalWeekTimeNow();

// "off", or the rate with the largest unit that writes it whole: "2M",
// "512k", "1536k", "1000".
std::string RateText(BytesPerSecond rate);

// A rate alone ("5M", "off"), or why it is none.
Result<BytesPerSecond> ParseRate(std::string_view text);

class UploadTimetable {
 public:
  struct Entry {
    std::optional<int> weekday;  // none: every day
    std::optional<int> minute;   // of the day; none: the one entry, at all times
    BytesPerSecond rate = kNoLimit;
  };

  // No limit at any time.
  UploadTimetable() = default;

  // The table a text gives; the error says which part of it is wrong and how
  // to write it: "invalid upload limit \"08:00,2X\": \"2X\" is not a rate ...".
  static Result<UploadTimetable> Parse(std::string_view text);

  // The table written back in the form Parse reads, entry by entry in the
  // order given: "08:00,2M 18:00,off", "Mon-08:00,512k", "off".
  std::string Text() const;
  const std::vector<Entry>& Entries() const { return entries_; }

  BytesPerSecond RateAt(const WeekTime& t) const;
  // True when no entry limits anything.
  bool AlwaysOff() const;

  bool operator==(const UploadTimetable& other) const { return Text() == other.Text(); }

 private:
  struct Change {
    int minuteOfWeek;
    BytesPerSecond rate;
  };

  std::vector<Entry> entries_;  // as given; empty: off
  std::vector<Change> week_;    // every entry's moments in the week, in order
};

}  // namespace halvo::remote
