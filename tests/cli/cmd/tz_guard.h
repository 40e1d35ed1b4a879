// Sets TZ for the life of the object and restores the previous zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace halvo::testing {

class TZGuard {
 public:
  explicit TZGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TZGuard() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TZGuard(const TZGuard&) = delete;
  TZGuard& operator=(const TZGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace halvo::testing
