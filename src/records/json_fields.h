// Helpers for records whose optional members are left out when absent.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace halvo::json_fields {

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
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
  v = it->template get<T>();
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
