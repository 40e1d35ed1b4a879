/*
 * Keeps fields in a plain vector and scans it from the front on each lookup, with EqualFold
 * deciding every name match, so stored names keep the spelling they were added with.
 */
#include "httpserver/headers.h"

#include <algorithm>

namespace halvo::httpserver {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal gets no end for `b` and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::Set(const std::string& name, std::string value) {
  // The new field goes last: setting A on A, B, A leaves B, A.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

// Unlike Get, tells a missing field from one whose value is empty.
std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return std::nullopt;
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); }));
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace halvo::httpserver
