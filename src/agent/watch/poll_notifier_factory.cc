// The notifier of systems without a native backend (and of the portable
// Linux build): the stat-walk poller watches every directory.
#include <memory>

#include "agent/watch/notifier.h"
#include "agent/watch/poll_notifier.h"

namespace halvo::watch {

namespace {

// A change is seen at most this long after it happened, before the quiet
// period starts. Each look lists and stats every watched directory, so the
// interval bounds that cost too.
constexpr auto kLookInterval = std::chrono::seconds(5);

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier(const NotifierOptions& options) {
  PollOptions poll;
  poll.interval = kLookInterval;
  poll.eventCapacity = options.eventCapacity;
  return std::unique_ptr<Notifier>(std::make_unique<PollNotifier>(poll));
}

}  // namespace halvo::watch
