/*
 * Walks a JSON value and its schema together and returns the first mismatch with its place in the
 * value. Validate creates one Visitor per call; Visit follows references, applies allOf, enum and
 * type, then descends into array items or object properties, which call Visit again. A Failure
 * passes straight up through these calls. Defaults are written into the value during the walk, and
 * the Visitor's `changed` records that for the caller.
 */
#include "agent/api/openapi_schema.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace halvo::api::openapi {

namespace {

// Counts allOf steps as well as nested values, so a schema that includes itself through allOf also
// comes to an end.
constexpr int kMaxDepth = 64;

// `at` is a path such as "/tags/1", and is empty when the failure concerns the outermost value.
struct Failure {
  std::string at;
  std::string reason;
};

using Outcome = std::optional<Failure>;

// Escapes "/" and "~" inside a name, so that the property "a/b" appears as "a~1b" and is not read
// as two levels.
std::string escapePointer(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// A float without a fraction counts, so 3.0 passes and 3.5 does not. Size is left to fits().
bool integral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Whether an integral JSON number fits the signed range [lo, hi].
bool fits(const Json& v, int64_t lo, int64_t hi) {
  // Has to come first, because is_number_integer() is also true for unsigned numbers and reading
  // 18446744073709551615 as int64_t would give -1. There is no test against `lo`, which is
  // negative in both calls.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    return x >= lo && x <= hi;
  }
  // hi + 1 is a power of two, exact as a double for both int32 and int64.
  double d = v.get<double>();
  // For int64 the bound is 9223372036854775808.0, and the strict "<" refuses that value itself.
  return d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0;
}

class Visitor {
 public:
  Visitor(const Document& doc, const SchemaOptions& options) : doc_(doc), options_(options) {}

  bool changed = false;

  Outcome Visit(const Json& node, Json& value, const std::string& at, int depth) {
    if (depth > kMaxDepth) return Failure{at, "schema nested too deeply"};
    const Json& s = resolve(node);
    // Stands before the other checks, so null fails even where the schema has no type or its enum
    // lists null.
    if (value.is_null()) return Failure{at, "value is not nullable"};
    // Each part checks the same value at the same place, and the keywords beside allOf are applied
    // afterwards. Defaults filled in by one part are seen by the next.
    if (auto it = s.find("allOf"); it != s.end()) {
      for (const auto& sub : *it) {
        if (auto f = Visit(sub, value, at, depth + 1)) return f;
      }
    }
    if (auto it = s.find("enum"); it != s.end()) {
      bool found = false;
      for (const auto& allowed : *it) found = found || allowed == value;
      if (!found) return Failure{at, fmt::format("value is not one of the allowed values {}", it->dump())};
    }
    if (auto f = checkType(s, value, at)) return f;
    if (value.is_array()) return visitArray(s, value, at, depth);
    if (value.is_object()) return visitObject(s, value, at, depth);
    return std::nullopt;
  }

 private:
  // The target replaces the node, so keywords written beside a $ref have no effect.
  const Json& resolve(const Json& node) const {
    const Json* cur = &node;
    for (int i = 0; i < kMaxRefChain && cur->is_object(); ++i) {
      auto it = cur->find("$ref");
      if (it == cur->end() || !it->is_string()) break;
      const Json* next = doc_.ResolveRef(it->get<std::string>());
      if (!next) break;  // the loader has checked every reference
      cur = next;
    }
    return *cur;
  }

  bool readOnly(const Json& node) const { return resolve(node).value("readOnly", false); }

  // A schema without a type accepts values of any type here; Visit still descends into arrays and
  // objects.
  Outcome checkType(const Json& s, const Json& value, const std::string& at) const {
    auto it = s.find("type");
    if (it == s.end()) return std::nullopt;
    const std::string type = it->get<std::string>();
    const std::string format = s.value("format", "");
    if (type == "boolean") {
      if (!value.is_boolean()) return Failure{at, "value must be a boolean"};
    } else if (type == "integer") {
      if (!integral(value)) return Failure{at, "value must be an integer"};
      if (format == "int32" && !fits(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) {
        return Failure{at, "value must be an int32"};
      }
      // Without a format an integer still has to fit the 64 bits that every
      // integer member of the records holds.
      if (format != "int32" && !fits(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())) {
        return Failure{at, "value must be an int64"};
      }
    } else if (type == "number") {
      if (!value.is_number()) return Failure{at, "value must be a number"};
      if (format == "float" && std::fabs(value.get<double>()) > FLT_MAX) return Failure{at, "value must be a float"};
    } else if (type == "string") {
      if (!value.is_string()) return Failure{at, "value must be a string"};
    } else if (type == "array") {
      if (!value.is_array()) return Failure{at, "value must be an array"};
    } else if (type == "object") {
      if (!value.is_object()) return Failure{at, "value must be an object"};
    }
    return std::nullopt;
  }

  Outcome visitArray(const Json& s, Json& value, const std::string& at, int depth) {
    if (auto it = s.find("items"); it != s.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (auto f = Visit(*it, value[i], fmt::format("{}/{}", at, i), depth + 1)) return f;
      }
    }
    return std::nullopt;
  }

  // Works from the declared properties, so a member that the schema does not name is accepted
  // without a check.
  Outcome visitObject(const Json& s, Json& value, const std::string& at, int depth) {
    static const Json kNoProperties = Json::object();
    auto propsIt = s.find("properties");
    const Json& props = propsIt == s.end() ? kNoProperties : *propsIt;
    if (options_.asRequest) {
      for (const auto& [name, prop] : props.items()) {
        if (value.contains(name) && readOnly(prop)) {
          return Failure{at + "/" + escapePointer(name), fmt::format("property \"{}\" is read-only", name)};
        }
      }
    }
    // Runs before the defaults are filled in, so a default in this schema does not stand in for a
    // required property that is absent.
    if (auto it = s.find("required"); it != s.end()) {
      for (const auto& nameNode : *it) {
        const auto& name = nameNode.get_ref<const std::string&>();
        if (value.contains(name)) continue;
        // A read-only property is never sent in a request, so it cannot be
        // required there.
        if (options_.asRequest && props.contains(name) && readOnly(props[name])) continue;
        return Failure{at, fmt::format("property \"{}\" is missing", name)};
      }
    }
    for (const auto& [name, prop] : props.items()) {
      auto member = value.find(name);
      if (member == value.end()) continue;
      if (auto f = Visit(prop, *member, at + "/" + escapePointer(name), depth + 1)) return f;
    }
    // Comes after the members were visited, so an added default is not itself checked in this
    // pass. An absent object without a default is not created, even if its own properties have
    // defaults.
    if (options_.fillDefaults) {
      for (const auto& [name, prop] : props.items()) {
        if (value.contains(name)) continue;
        const Json& resolved = resolve(prop);
        auto def = resolved.find("default");
        if (def == resolved.end()) continue;
        // Adding a read-only default would put in a property that the check above refuses in a
        // request.
        if (options_.asRequest && resolved.value("readOnly", false)) continue;
        value[name] = *def;
        changed = true;
      }
    }
    return std::nullopt;
  }

  const Document& doc_;
  SchemaOptions options_;
};

}  // namespace

Result<void> SchemaValidator::Validate(const Json& schema, Json& value, const SchemaOptions& options, bool* changed) const {
  Visitor v(doc_, options);
  Outcome f;
  try {
    f = v.Visit(schema, value, "", 0);
  } catch (const std::exception& e) {
    // Only a malformed schema (a keyword of the wrong JSON type) gets here.
    return Error(fmt::format("bad schema: {}", e.what()));
  }
  // Set on failure too, since defaults may already be in `value` when a later check fails. A
  // malformed schema returns earlier and leaves `*changed` untouched.
  if (changed) *changed = v.changed;
  if (!f) return Ok();
  if (f->at.empty()) return Error(f->reason);
  return Error(fmt::format("Error at \"{}\": {}", f->at, f->reason));
}

}  // namespace halvo::api::openapi
