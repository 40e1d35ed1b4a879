#include "common/wakeup.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace halvo {

bool Wakeup::Wait(std::chrono::steady_clock::duration timeout) const {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that a wait never ends before its time.
    auto left = std::max(ceil<milliseconds>(deadline - steady_clock::now()), milliseconds(0));
    pollfd p{fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if ((ready < 0 && errno != EINTR) || left.count() == 0) return false;
  }
}

}  // namespace halvo
