/*
 * Admit and Expire work on one state: the last text admitted, the end of its window and the count
 * held back since.
 */
#include "common/repeat_filter.h"

namespace halvo {

std::vector<std::string> RepeatFilter::Admit(const std::string& message, Clock::time_point now) {
  if (message == last_ && now < windowEnd_) {
    ++folded_;
    return {};
  }
  std::vector<std::string> out;
  if (folded_ > 0) {
    // "A" at 0, 0.3 and 0.6 s leaves folded_ at 2; "A" at 1.2 s then gives "A (repeated 3 times)".
    if (message == last_) {
      // The burst goes on: this line is counted with it, in a new window.
      out.push_back(Summary(folded_ + 1));
      folded_ = 0;
      windowEnd_ = now + kWindow;
      return out;
    }
    // Summary reads last_, so this must come before last_ is replaced.
    out.push_back(Summary(folded_));
  }
  out.push_back(message);
  last_ = message;
  windowEnd_ = now + kWindow;
  folded_ = 0;
  return out;
}

std::optional<std::string> RepeatFilter::Expire(Clock::time_point now) {
  if (folded_ == 0 || now < windowEnd_) return std::nullopt;
  std::string summary = Summary(folded_);
  folded_ = 0;
  // last_ stays, so the same text within the next second is again only counted.
  windowEnd_ = now + kWindow;
  return summary;
}

std::string RepeatFilter::Summary(uint64_t times) const {
  std::string text = last_;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + " (repeated " + std::to_string(times) + (times == 1 ? " time)" : " times)");
}

}  // namespace halvo
