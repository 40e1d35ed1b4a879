// A change that the file-system notifier reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace halvo::watch {

// Operations of an event, as bits of Event::ops.
enum Op : uint32_t {
  kCreate = 1u << 0,
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,
  kChmod = 1u << 4,  // attribute change
};

struct Event {
  std::string path;  // the watched directory joined with the changed entry's name
  uint32_t ops = 0;
  // When the change happened, where the notifier knows it to be earlier than
  // the event (the poller, from the entry's change time); the default
  // (epoch) when the event is as early as the change.
  std::chrono::steady_clock::time_point changedAt{};
};

// Path and operations; when the change happened is no part of what it is.
inline bool operator==(const Event& a, const Event& b) { return a.path == b.path && a.ops == b.ops; }

// The event's text form for the log: the operation names in the order
// CREATE, REMOVE, WRITE, RENAME, CHMOD joined by "|" ("[no events]" when
// none), padded with blanks to 13 characters, a blank, and the path quoted
// with quotes, backslashes and control characters escaped:
//   CREATE|WRITE  "/x/new file"
std::string EventText(const Event& event);

// `text` in double quotes, with '"', '\' and control characters backslash
// escaped (\n, \t, \x01, \u0085, ...) and bytes that are not UTF-8 as \xNN.
std::string QuoteText(const std::string& text);

}  // namespace halvo::watch
