// Errors as values. A function that can fail returns Result<T> (a value or an
// Error) or Result<void> (nothing or an Error). Names follow std::expected.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvo {

class Error {
 public:
  // Kinds exist only where a caller branches on them.
  enum class Kind {
    kGeneric,
    kCanceled,
    kDeadlineExceeded,
    kNotFound,
    kNotWatched,
    kWatchLimit,
    kBusy,
    // The peer could not be reached, or the connection ended without an answer.
    kUnreachable,
  };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::kGeneric) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }

  // Adds context in front: Error("No such file").Wrap("open a.txt") gives
  // "open a.txt: No such file". The kind is kept.
  Error Wrap(const std::string& context) const { return Error(context + ": " + text_, kind_); }

 private:
  std::string text_;
  Kind kind_ = Kind::kGeneric;
};

// Tag for building a failed Result from an Error without ambiguity.
struct Unexpected {
  Error error;
};
inline Unexpected Fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected Fail(std::string text) { return Unexpected{Error(std::move(text))}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  Result(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  Result(Unexpected u) : error_(std::move(u.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { assert(error_); return *error_; }

 private:
  std::optional<Error> error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace halvo
