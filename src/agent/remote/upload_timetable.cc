#include "agent/remote/upload_timetable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>

#include "common/bounded_text.h"

namespace halvo::remote {

namespace {

constexpr int kMinutesPerDay = 24 * 60;
constexpr std::array<const char*, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kHowToWriteRate = "write bytes per second as a number with k, M or G (512k, 5M), or off";

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> ParseDay(std::string_view text) {
  for (size_t d = 0; d < kDayNames.size(); ++d) {
    if (SameLetters(text, kDayNames[d])) return static_cast<int>(d);
  }
  return std::nullopt;
}

// "8:00" or "08:00" to the minute of the day.
std::optional<int> ParseTimeOfDay(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  int hours = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    hours = hours * 10 + (text[i] - '0');
  }
  if (!IsDigit(text[colon + 1]) || !IsDigit(text[colon + 2])) return std::nullopt;
  int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::string TimeText(int minute) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

std::string EntryText(const UploadTimetable::Entry& e) {
  if (!e.minute) return RateText(e.rate);
  std::string out;
  if (e.weekday) out = std::string(kDayNames[static_cast<size_t>(*e.weekday)]) + "-";
  return out + TimeText(*e.minute) + "," + RateText(e.rate);
}

Error Invalid(std::string_view text, const std::string& problem) {
  return Error("invalid upload limit " + QuotedText(text) + ": " + problem);
}

// One "[Day-]HH:MM,RATE" entry, or its problem (without the prefix).
Result<UploadTimetable::Entry> ParseTimedEntry(std::string_view token) {
  size_t comma = token.find(',');
  std::string_view when = token.substr(0, comma);
  std::string_view rateText = token.substr(comma + 1);
  UploadTimetable::Entry entry;
  if (size_t dash = when.find('-'); dash != std::string_view::npos) {
    std::string_view day = when.substr(0, dash);
    entry.weekday = ParseDay(day);
    if (!entry.weekday) return Error(QuotedText(day) + " is not a day: write Mon, Tue, Wed, Thu, Fri, Sat or Sun");
    when = when.substr(dash + 1);
  }
  entry.minute = ParseTimeOfDay(when);
  if (!entry.minute) return Error(QuotedText(when) + " is not a time of day: write HH:MM, from 00:00 to 23:59");
  auto rate = ParseRate(rateText);
  if (!rate) return rate.error();
  entry.rate = *rate;
  return entry;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Where in the week an entry's moments fall: once, or on every day.
std::vector<int> MomentsOf(const UploadTimetable::Entry& e) {
  std::vector<int> out;
  for (int day = 0; day < 7; ++day) {
    if (!e.weekday || *e.weekday == day) out.push_back(day * kMinutesPerDay + *e.minute);
  }
  return out;
}

}  // namespace

WeekTime LocalWeekTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  WeekTime t;
  t.weekday = (local.tm_wday + 6) % 7;  // tm counts from Sunday
  // A leap second (60) is the last second of its minute.
  t.secondOfDay = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
  return t;
}

std::string RateText(BytesPerSecond rate) {
  if (rate == kNoLimit) return "off";
  constexpr std::array<std::pair<BytesPerSecond, const char*>, 3> kUnits = {
      {{BytesPerSecond(1) << 30, "G"}, {BytesPerSecond(1) << 20, "M"}, {BytesPerSecond(1) << 10, "k"}}};
  for (const auto& [size, unit] : kUnits) {
    if (rate % size == 0) return std::to_string(rate / size) + unit;
  }
  return std::to_string(rate);
}

Result<BytesPerSecond> ParseRate(std::string_view text) {
  if (SameLetters(text, "off")) return kNoLimit;
  const Error notARate(QuotedText(text) + " is not a rate: " + kHowToWriteRate);
  size_t i = 0;
  // Whole and fraction kept as integers: "1.5M" is exactly 1572864.
  int64_t whole = 0;
  int64_t fraction = 0;
  int64_t fractionScale = 1;
  while (i < text.size() && IsDigit(text[i])) {
    if (whole > kGreatestLimit) return Error(QuotedText(text) + " is above the greatest limit, 1024G");
    whole = whole * 10 + (text[i++] - '0');
  }
  if (i == 0) return notARate;
  if (i < text.size() && text[i] == '.') {
    size_t digits = ++i;
    while (i < text.size() && IsDigit(text[i])) {
      // Digits past the ninth cannot change a whole number of bytes.
      if (fractionScale < 1000000000) {
        fraction = fraction * 10 + (text[i] - '0');
        fractionScale *= 10;
      }
      ++i;
    }
    if (i == digits) return notARate;
  }
  int64_t unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k': case 'K': unit = int64_t(1) << 10; break;
      case 'm': case 'M': unit = int64_t(1) << 20; break;
      case 'g': case 'G': unit = int64_t(1) << 30; break;
      default: return notARate;
    }
    ++i;
  }
  if (i != text.size()) return notARate;
  if (whole > kGreatestLimit / unit) return Error(QuotedText(text) + " is above the greatest limit, 1024G");
  const BytesPerSecond rate = whole * unit + fraction * unit / fractionScale;
  if (rate > kGreatestLimit) return Error(QuotedText(text) + " is above the greatest limit, 1024G");
  if (rate < kLeastLimit) {
    return Error(QuotedText(text) + " is below the least limit, 1k (1024 bytes per second); write off for no limit");
  }
  return rate;
}

Result<UploadTimetable> UploadTimetable::Parse(std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  if (words.empty()) {
    return Invalid(text, "give a rate (512k, 5M), off, or a timetable such as \"08:00,2M 18:00,off\"");
  }
  UploadTimetable table;
  if (words.size() == 1 && words[0].find(',') == std::string_view::npos &&
      words[0].find(':') == std::string_view::npos) {
    auto rate = ParseRate(words[0]);
    if (!rate) return Invalid(text, rate.error().text());
    if (*rate != kNoLimit) table.entries_.push_back(Entry{std::nullopt, std::nullopt, *rate});
    return table;
  }
  std::map<int, size_t> startsAt;  // minute of the week -> entry
  for (std::string_view word : words) {
    if (word.find(',') == std::string_view::npos) {
      if (word.find(':') != std::string_view::npos) {
        return Invalid(text, QuotedText(word) + " has no rate: write TIME,RATE (08:00,2M)");
      }
      return Invalid(text, QuotedText(word) + " has no time: a rate without a time must be the only entry");
    }
    auto entry = ParseTimedEntry(word);
    if (!entry) return Invalid(text, entry.error().text());
    for (int moment : MomentsOf(*entry)) {
      auto [it, added] = startsAt.emplace(moment, table.entries_.size());
      if (added) continue;
      const Entry& earlier = table.entries_[it->second];
      std::string when = TimeText(moment % kMinutesPerDay);
      if (earlier.weekday || entry->weekday) when = std::string(kDayNames[static_cast<size_t>(moment / kMinutesPerDay)]) + " " + when;
      return Invalid(text, QuotedText(EntryText(earlier)) + " and " + QuotedText(word) + " both start at " + when);
    }
    table.entries_.push_back(*entry);
  }
  for (const auto& [moment, index] : startsAt) table.week_.push_back(Change{moment, table.entries_[index].rate});
  return table;
}

std::string UploadTimetable::Text() const {
  if (entries_.empty()) return "off";
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += ' ';
    out += EntryText(e);
  }
  return out;
}

BytesPerSecond UploadTimetable::RateAt(const WeekTime& t) const {
  if (entries_.empty()) return kNoLimit;
  if (week_.empty()) return entries_.front().rate;  // one rate at all times
  const int minute = t.weekday * kMinutesPerDay + t.secondOfDay / 60;
  auto after = std::upper_bound(week_.begin(), week_.end(), minute,
                                [](int m, const Change& c) { return m < c.minuteOfWeek; });
  // Before the week's first change the last one of the week before holds.
  return after == week_.begin() ? week_.back().rate : std::prev(after)->rate;
}

bool UploadTimetable::AlwaysOff() const {
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.rate == kNoLimit; });
}

}  // namespace halvo::remote
