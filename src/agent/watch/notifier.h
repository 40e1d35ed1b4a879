// The platform's file-system change notifier, behind one interface so each
// operating system has its own backend file and the watch logic none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/watch/event.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::watch {

// One read from the notifier: an event, an error, or the end.
struct Notice {
  enum class Kind {
    kEvent,     // `event` is set
    kError,     // `error` is set; `overflow` tells that events were lost
    kClosed,    // the notifier was closed: both queues have ended
    kCanceled,  // the reader's context is done
  };
  Kind kind = Kind::kClosed;
  Event event;
  Error error;
  bool overflow = false;
};

// The system setting that bounds how many directories can be watched, as
// the user would raise it.
struct WatchLimit {
  std::string setting;  // "fs.inotify.max_user_watches"
  int64_t allowed = 0;  // its value now
};

// Watches single directories: a watched directory reports changes of the
// entries directly inside it, not below, each event carrying the watched
// path joined with the entry's name. A watched directory that is removed
// leaves the watch list by itself. Events and errors are kept on two queues
// that Next reads; Close ends both.
//
// Every operation is thread-safe. Closing is final and also happens on
// destruction.
class Notifier {
 public:
  virtual ~Notifier() = default;

  // An error of kind kWatchLimit when the system refuses more watches.
  virtual Result<void> Add(const std::string& path) = 0;
  // An error of kind kNotWatched when `path` is not in the watch list.
  virtual Result<void> Remove(const std::string& path) = 0;
  // The watched paths, each exactly as it was added.
  virtual std::vector<std::string> WatchList() const = 0;
  virtual void Close() = 0;

  // Waits for the next error or event. Returns kCanceled at once when `ctx`
  // is done and kClosed once the notifier is closed; queued errors come
  // before queued events.
  virtual Notice Next(const Context& ctx) = 0;

  // The limit behind the latest kWatchLimit refusal; nothing before one.
  virtual std::optional<WatchLimit> ReachedLimit() const { return std::nullopt; }
};

struct NotifierOptions {
  // Events kept for the reader before the backend stops draining the
  // system's own queue, which then overflows and reports lost events.
  size_t eventCapacity = 4096;
  // A file written many times in a row gives one Write per interval, and one
  // more when it is closed after writes that were not reported.
  std::chrono::steady_clock::duration writeInterval = std::chrono::seconds(1);
};

// Creates the notifier of this platform (one backend file per system).
Result<std::unique_ptr<Notifier>> NewNotifier(const NotifierOptions& options = {});

}  // namespace halvo::watch
