// HTTP header fields in arrival order, looked up without regard to case.
// A plain value type; not synchronised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::httpserver {

// Equal when the texts differ only in the case of ASCII letters (header
// names and tokens; no locale is consulted).
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void Set(const std::string& name, std::string value);
  void Del(std::string_view name);

  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  size_t Count(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace halvo::httpserver
