// JSON for the records of the generated clients, of the local API and of the
// development device: one family of member readers and writers.
//
// Decoding is type-strict: a member of the wrong JSON type (a number where a
// text belongs, a fraction or an out-of-range number where an integer
// belongs, a text where an object belongs) fails the whole decode. A JSON
// null reads as absent; unknown members are ignored. Decode catches every
// exception on the way (syntax, type, nesting, memory), so bad input from a
// peer is always an Error, never a throw out of the client.
//
// Encoding writes texts as valid UTF-8: a byte that is not part of a valid
// UTF-8 sequence (file names can hold any bytes) becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bounded_text.h"
#include "common/result.h"
#include "common/text_map.h"

namespace halvo::json {

using Value = nlohmann::json;

// Thrown by the readers below; caught by Decode. Its text quotes outside
// data (keys, values) only cut short, so it needs no further cut.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void RequireObject(const Value& j);
// The value as a 64-bit integer, if it is an integer number that fits.
std::optional<int64_t> Int64Of(const Value& j);

void Read(const Value& j, std::string& out);
void Read(const Value& j, bool& out);
void Read(const Value& j, int64_t& out);
void Read(const Value& j, int32_t& out);
void Read(const Value& j, double& out);
// Any number a float holds; one beyond its range fails rather than turn
// into an infinity (written back as null).
void Read(const Value& j, float& out);

template <typename T>
void Read(const Value& j, std::vector<T>& out);
template <typename T>
void Read(const Value& j, std::map<std::string, T>& out);
template <typename T>
void Read(const Value& j, std::unordered_map<std::string, T>& out);
template <typename T>
void Read(const Value& j, TextMap<T>& out);

// Records provide from_json(const Value&, Record&), found by lookup in the
// record's namespace; it reads its members with the functions here.
template <typename T>
void Read(const Value& j, T& out) {
  from_json(j, out);
}

// Runs `read`, putting the member's key in front of an error.
template <typename F>
void WithKey(const std::string& key, F&& read) {
  try {
    read();
  } catch (const DecodeError& e) {
    throw DecodeError(QuotedText(key) + ": " + e.what());
  }
}

template <typename T>
void Read(const Value& j, std::vector<T>& out) {
  if (!j.is_array()) throw DecodeError(std::string("expected an array, got ") + j.type_name());
  out.clear();
  out.reserve(j.size());
  for (const auto& element : j) {
    T v{};
    Read(element, v);
    out.push_back(std::move(v));
  }
}

template <typename Map>
void ReadObjectInto(const Value& j, Map& out) {
  RequireObject(j);
  out.clear();
  if constexpr (requires { out.reserve(size_t{}); }) out.reserve(j.size());
  for (const auto& item : j.items()) {
    // Named members rather than a structured binding: clang before 16 cannot
    // capture a binding in the lambda below.
    const std::string& key = item.key();
    const Value& element = item.value();
    typename Map::mapped_type v{};
    WithKey(key, [&] { Read(element, v); });
    out.emplace(key, std::move(v));
  }
}

template <typename T>
void Read(const Value& j, std::map<std::string, T>& out) {
  ReadObjectInto(j, out);
}
template <typename T>
void Read(const Value& j, std::unordered_map<std::string, T>& out) {
  ReadObjectInto(j, out);
}
template <typename T>
void Read(const Value& j, TextMap<T>& out) {
  ReadObjectInto(j, out);
}

// An optional member: absent or null leaves `out` empty.
template <typename T>
void ReadOptional(const Value& j, const char* key, std::optional<T>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  WithKey(key, [&] { Read(*it, v); });
  out = std::move(v);
}

// A member that is always written: absent or null reads as "".
void ReadText(const Value& j, const char* key, std::string& out);

// Writes an optional member only when it is present.
template <typename T>
void WriteOptional(Value& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// A date-time in RFC 3339 form ("2024-05-01T10:00:00.5+02:00"), kept as its
// text; a text of another form fails the decode.
void ReadOptionalTime(const Value& j, const char* key, std::optional<std::string>& out);
bool IsRFC3339(std::string_view text);

// Parses `text` into a JSON value, refusing nesting deeper than 256 levels.
Result<Value> Parse(std::string_view text);

// Where ParseDiverting sends the members of the objects it diverts.
struct MemberSink {
  // An object at paths[path] starts (again: a repeated key replaces it).
  std::function<void(size_t path)> begin;
  // One member of it, whose value is a text, number, boolean or null.
  // Returns false for a member it cannot take as it is.
  std::function<bool(size_t path, std::string&& key, Value&& value)> take;
};

// Parses `text` as Parse does, except that the members of the objects found
// at `paths` (each a list of keys from the top-level object down) go to
// `sink` instead of into the value, where those objects stay empty. Big maps
// (inventories, transfer lists) then never exist as JSON values, which cost
// several times their text. No value means that a diverted member was not
// one `sink` could take (a nested object or array, or refused by take): the
// caller then decodes `text` the plain way, which judges it as usual.
Result<std::optional<Value>> ParseDiverting(std::string_view text, const std::vector<std::vector<std::string>>& paths,
                                            const MemberSink& sink);

// Decodes `text` through one JSON value of all of it.
template <typename T>
Result<T> DecodeWhole(std::string_view text) {
  try {
    auto j = Parse(text);
    if (!j) return j.error();
    T value{};
    Read(*j, value);
    return value;
  } catch (const DecodeError& e) {
    return Error(std::string("decode JSON: ") + e.what());  // made of bounded parts
  } catch (const std::exception& e) {
    return Error("decode JSON: " + BoundedText(e.what()));
  }
}

// A record whose JSON can hold very big maps decodes itself with
//   Result<void> DecodeText(std::string_view text, Record& out)
// (found by lookup in the record's namespace), typically through
// ParseDiverting; every other record through DecodeWhole.
template <typename T>
Result<T> Decode(std::string_view text) {
  if constexpr (requires(T& out) {
                  { DecodeText(text, out) } -> std::same_as<Result<void>>;
                }) {
    T value{};
    if (auto r = DecodeText(text, value); !r) return r.error();
    return value;
  } else {
    return DecodeWhole<T>(text);
  }
}

// Appends `s` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// Appends a map keyed by text as a JSON object with the keys in ascending
// byte order, without copying keys or values; `put(out, value)` writes one
// value. Sorting pointers to the entries keeps big inventories cheap.
template <typename Map, typename Put>
void AppendSortedObject(std::string& out, const Map& map, Put&& put) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out += ',';
    first = false;
    AppendString(out, entry->first);
    out += ':';
    put(out, entry->second);
  }
  out += '}';
}

// The same for a TextMap, whose entries are sorted by their numbers.
template <typename T, typename Put>
void AppendSortedObject(std::string& out, const TextMap<T>& map, Put&& put) {
  std::vector<uint32_t> order(map.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return map.key(a) < map.key(b); });
  out += '{';
  bool first = true;
  for (uint32_t i : order) {
    if (!first) out += ',';
    first = false;
    AppendString(out, map.key(i));
    out += ':';
    put(out, map.value(i));
  }
  out += '}';
}

// Encodes a value that has to_json through nlohmann; any failure is an Error.
template <typename T>
Result<std::string> Marshal(const T& value) {
  try {
    return Value(value).dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(std::string("encode JSON: ") + e.what());
  }
}

}  // namespace halvo::json

namespace halvo {

// A TextMap as a JSON object, for nlohmann's conversions (found by lookup in
// TextMap's namespace).
template <typename T>
void to_json(nlohmann::json& j, const TextMap<T>& map) {
  j = nlohmann::json::object();
  for (const auto& [key, value] : map) j[std::string(key)] = value;
}

}  // namespace halvo
