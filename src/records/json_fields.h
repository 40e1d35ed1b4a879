// Helpers for records whose optional members are left out when absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvo::json_fields {

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Reads a value of type T. An integer member takes a JSON integer that fits
// T: a fraction or a number out of range throws, where nlohmann alone would
// cast it (and a cast of a float out of range is undefined). A floating-point
// member takes any number that fits T.
template <typename T>
T Get(const nlohmann::json& j) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!j.is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string("expected an integer, got ") + j.type_name(), &j);
    }
    bool fits = j.is_number_unsigned()
                    ? j.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                    : std::in_range<T>(j.template get<int64_t>());
    if (!fits) throw nlohmann::json::out_of_range::create(406, "integer out of range: " + j.dump(), &j);
    return j.template get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) {
      throw nlohmann::json::type_error::create(302, std::string("expected a number, got ") + j.type_name(), &j);
    }
    // A number that T cannot hold throws: the cast would be undefined, and
    // the infinity it gives in practice would be written back as null. One
    // less than half a step past T's largest value rounds to that value, as
    // T's own shortest text of it does when read as a double.
    using Limits = std::numeric_limits<T>;
    const double d = j.template get<double>();
    const double largest = static_cast<double>(Limits::max());
    const double halfStep = std::ldexp(1.0, Limits::max_exponent - Limits::digits - 1);
    if (!std::isfinite(d) || std::fabs(d) - largest >= halfStep) {
      throw nlohmann::json::out_of_range::create(406, "number out of range: " + j.dump(), &j);
    }
    if (std::fabs(d) > largest) return d > 0 ? Limits::max() : -Limits::max();
    return static_cast<T>(d);
  } else {
    return j.template get<T>();
  }
}

// Reads an optional member: absent or null stays absent; a value of the wrong
// type throws.
template <typename T>
void GetOptional(const nlohmann::json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  v = Get<T>(*it);
}

// Reads a member that is always written; absent or null reads as empty.
inline void GetText(const nlohmann::json& j, const char* key, std::string& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v.clear();
    return;
  }
  v = it->get<std::string>();
}

inline void RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("expected an object, got ") + j.type_name(), &j);
  }
}

}  // namespace halvo::json_fields
