#include "common/json/json.h"

#include <cmath>
#include <limits>

#include "common/bounded_text.h"
#include "common/utf8.h"

namespace halvo::json {

namespace {

constexpr int kMaxDepth = 256;

DecodeError WrongType(const char* want, const Value& j) {
  return DecodeError(std::string("expected ") + want + ", got " + j.type_name());
}

}  // namespace

void RequireObject(const Value& j) {
  if (!j.is_object()) throw WrongType("an object", j);
}

std::optional<int64_t> Int64Of(const Value& j) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(j.get<uint64_t>());
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

void Read(const Value& j, std::string& out) {
  if (!j.is_string()) throw WrongType("a text", j);
  out = j.get_ref<const std::string&>();
}

void Read(const Value& j, bool& out) {
  if (!j.is_boolean()) throw WrongType("a boolean", j);
  out = j.get<bool>();
}

void Read(const Value& j, int64_t& out) {
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw DecodeError("integer out of range");
    out = static_cast<int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) throw WrongType("an integer", j);
  out = j.get<int64_t>();
}

void Read(const Value& j, int32_t& out) {
  int64_t wide = 0;
  Read(j, wide);
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    throw DecodeError("integer out of range");
  }
  out = static_cast<int32_t>(wide);
}

void Read(const Value& j, double& out) {
  if (!j.is_number()) throw WrongType("a number", j);
  out = j.get<double>();
}

void Read(const Value& j, float& out) {
  if (!j.is_number()) throw WrongType("a number", j);
  // One less than half a step past the largest float rounds to it, as the
  // float's own shortest text of it does when read as a double.
  using Limits = std::numeric_limits<float>;
  const double d = j.get<double>();
  const double largest = static_cast<double>(Limits::max());
  const double halfStep = std::ldexp(1.0, Limits::max_exponent - Limits::digits - 1);
  if (!std::isfinite(d) || std::fabs(d) - largest >= halfStep) throw DecodeError("number out of range");
  if (std::fabs(d) > largest) {
    out = d > 0 ? Limits::max() : -Limits::max();
    return;
  }
  out = static_cast<float>(d);
}

void ReadText(const Value& j, const char* key, std::string& out) {
  out.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  WithKey(key, [&] { Read(*it, out); });
}

bool IsRFC3339(std::string_view t) {
  size_t i = 0;
  auto digits = [&](size_t n, int max) {
    if (i + n > t.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v <= max;
  };
  auto lit = [&](std::string_view chars) {
    if (i >= t.size() || chars.find(t[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  size_t monthAt = 5, dayAt = 8;
  if (!digits(4, 9999) || !lit("-") || !digits(2, 12) || !lit("-") || !digits(2, 31)) return false;
  if (t[monthAt] == '0' && t[monthAt + 1] == '0') return false;
  if (t[dayAt] == '0' && t[dayAt + 1] == '0') return false;
  if (!lit("Tt") || !digits(2, 23) || !lit(":") || !digits(2, 59) || !lit(":") || !digits(2, 60)) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (lit("Zz")) return i == t.size();
  if (!lit("+-") || !digits(2, 23) || !lit(":") || !digits(2, 59)) return false;
  return i == t.size();
}

void ReadOptionalTime(const Value& j, const char* key, std::optional<std::string>& out) {
  ReadOptional(j, key, out);
  if (out && !IsRFC3339(*out)) {
    throw DecodeError("\"" + std::string(key) + "\": not an RFC 3339 time: " + BoundedText(*out));
  }
}

Result<Value> Parse(std::string_view text) {
  try {
    auto limitDepth = [](int depth, Value::parse_event_t, Value&) {
      if (depth > kMaxDepth) throw DecodeError("nesting too deep");
      return true;
    };
    return Value::parse(text.begin(), text.end(), limitDepth);
  } catch (const std::exception& e) {
    return Error("decode JSON: " + BoundedText(e.what()));
  }
}

Result<std::optional<Value>> ParseDiverting(std::string_view text, const std::vector<std::vector<std::string>>& paths,
                                            const MemberSink& sink) {
  using Event = Value::parse_event_t;
  // The key under which each level's value was read, and whether each level
  // is an object; level 0 is the top-level value.
  std::vector<std::string> keys(1);
  std::vector<bool> objects;
  size_t divertedDepth = 0;  // members of the diverted object come at this depth; 0: none
  size_t diverted = 0;       // its path's number
  std::string key;
  bool irregular = false;
  auto pathAt = [&](size_t depth) -> std::optional<size_t> {
    for (size_t level = 0; level < depth; ++level) {
      if (level >= objects.size() || !objects[level]) return std::nullopt;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].size() != depth) continue;
      if (std::equal(paths[i].begin(), paths[i].end(), keys.begin() + 1)) return i;
    }
    return std::nullopt;
  };
  auto divert = [&](int signedDepth, Event event, Value& parsed) {
    if (signedDepth > kMaxDepth) throw DecodeError("nesting too deep");
    const auto depth = static_cast<size_t>(signedDepth);
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (divertedDepth != 0 && depth == divertedDepth) {
          irregular = true;  // a member that is itself an object or array
          return true;
        }
        objects.resize(depth + 1);
        objects[depth] = event == Event::object_start;
        if (event == Event::object_start && divertedDepth == 0 && depth > 0) {
          if (auto path = pathAt(depth)) {
            divertedDepth = depth + 1;
            diverted = *path;
            sink.begin(diverted);
          }
        }
        return true;
      case Event::object_end:
        if (divertedDepth != 0 && depth + 1 == divertedDepth) divertedDepth = 0;
        return true;
      case Event::key:
        if (divertedDepth != 0 && depth == divertedDepth) {
          key = std::move(parsed.get_ref<std::string&>());
          return false;  // neither the key nor its value goes into the value
        }
        keys.resize(depth + 1);
        keys[depth] = parsed.get<std::string>();
        return true;
      case Event::value:
        if (divertedDepth != 0 && depth == divertedDepth && !irregular) {
          if (!sink.take(diverted, std::move(key), std::move(parsed))) irregular = true;
        }
        return true;
      default:
        return true;
    }
  };
  try {
    Value value = Value::parse(text.begin(), text.end(), divert);
    if (irregular) return std::optional<Value>();
    return std::optional<Value>(std::move(value));
  } catch (const std::exception& e) {
    return Error("decode JSON: " + BoundedText(e.what()));
  }
}

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII, the whole of most names, goes out as it is.
    size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = s[i];
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace halvo::json
