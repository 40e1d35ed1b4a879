// HTTP header fields in arrival order, looked up without regard to case.
// A plain value type; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::api {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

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

 private:
  std::vector<Entry> entries_;
};

}  // namespace halvo::api
