// printf-style formatting whose format is always a compile-time constant, so
// a text from an error or from outside can only ever be an argument.
#pragma once

#include <fmt/printf.h>

#include <cstddef>
#include <string>

#include "common/result.h"

namespace halvo {

struct LogFormat {
  // consteval: only compile-time constant formats are accepted.
  template <size_t N>
  consteval LogFormat(const char (&s)[N]) : text(s) {}
  const char* text;
};

template <typename... Args>
std::string Sprintf(LogFormat format, const Args&... args) {
  return fmt::sprintf(format.text, args...);
}

// An Error whose text is the formatted message.
template <typename... Args>
Error Errorf(LogFormat format, const Args&... args) {
  return Error(fmt::sprintf(format.text, args...));
}

}  // namespace halvo
