#include "agent/api/openapi_request_validator.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/api/openapi_schema.h"
#include "common/utf8.h"

namespace halvo::api::openapi {

namespace {

constexpr int kMaxBodyDepth = 64;

struct TooDeep : std::exception {
  const char* what() const noexcept override { return "JSON nested deeper than 64 levels"; }
};

// Follows at most 32 references, so a cycle ends too; a reference that has no target leaves the
// last node reached as the result. The result is a reference and not a copy.
const Json& resolve(const Document& doc, const Json& node) {
  const Json* cur = &node;
  for (int i = 0; i < 32 && cur->is_object() && cur->contains("$ref"); ++i) {
    const Json* next = doc.ResolveRef(cur->at("$ref").get<std::string>());
    if (!next) break;
    cur = next;
  }
  return *cur;
}

ValidationError paramError(const Parameter& p, const std::string& reason) {
  return {ValidationErrorKind::kRequest,
          fmt::format("parameter \"{}\" in {} has an error: {}", p.name, LocationName(p.in), reason)};
}

ValidationError bodyError(const std::string& reason) {
  return {ValidationErrorKind::kRequest, fmt::format("request body has an error: {}", reason)};
}

// The boolean spellings accepted by the agent's clients: 1 t T TRUE true True
// and 0 f F FALSE false False.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A text as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string quoteText(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> convertScalar(const std::string& text, const Json& schema) {
  const std::string type = schema.value("type", "string");
  // strtoll and strtod skip leading white space, so " 5" would pass as 5. This flag makes the
  // numeric branches refuse such text, and empty text as well.
  const bool blank = text.empty() || std::isspace(static_cast<unsigned char>(text[0]));
  if (type == "boolean") {
    if (auto b = parseBool(text)) return Json(*b);
    return Error(fmt::format("value {} is not a boolean", quoteText(text)));
  }
  if (type == "integer") {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // taken for this call's.
    errno = 0;
    long long v = blank ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (blank || end != text.c_str() + text.size()) return Error(fmt::format("value {} is not an integer", quoteText(text)));
    if (errno == ERANGE) return Error(fmt::format("value {} is out of range", quoteText(text)));
    return Json(static_cast<int64_t>(v));
  }
  if (type == "number") {
    char* end = nullptr;
    double v = blank ? 0 : std::strtod(text.c_str(), &end);
    // The finite test refuses "inf" and "nan", which strtod accepts, and "1e999", which overflows
    // to infinity.
    if (blank || end != text.c_str() + text.size() || !std::isfinite(v)) {
      return Error(fmt::format("value {} is not a number", quoteText(text)));
    }
    return Json(v);
  }
  if (!IsValidUTF8(text)) return Error("value is not valid UTF-8");
  return Json(text);
}

// Strings lose their JSON quotes because the result goes into a query or header: "abc" gives abc,
// and the number 5 gives 5.
std::string defaultText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string mediaTypeOf(const std::string& contentType) {
  std::string m = contentType.substr(0, contentType.find(';'));
  size_t b = m.find_first_not_of(" \t");
  size_t e = m.find_last_not_of(" \t");
  m = b == std::string::npos ? "" : m.substr(b, e - b + 1);
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

const MediaType* findMediaType(const RequestBody& body, const std::string& media) {
  for (const auto& m : body.content) {
    if (m.name == media) return &m;
  }
  std::string wildcard = media.substr(0, media.find('/')) + "/*";
  for (const auto& m : body.content) {
    if (m.name == wildcard) return &m;
  }
  for (const auto& m : body.content) {
    if (m.name == "*/*") return &m;
  }
  return nullptr;
}

bool isJSON(const std::string& media) {
  return media == "application/json" || (media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0);
}

Result<Json> decodeJSON(const std::string& body) {
  try {
    // Throwing stops the parse at once; returning false would only discard the value and let
    // parsing go on.
    Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxBodyDepth) throw TooDeep();
      return true;
    };
    return Json::parse(body, limitDepth);
  } catch (const Json::exception& e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Error(what);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

// `doc` is moved from first, so routes_ has to be built from doc_. This relies on doc_ being
// declared before routes_.
RequestValidator::RequestValidator(std::shared_ptr<const Document> doc, ValidationOptions options)
    : doc_(std::move(doc)), routes_(doc_), options_(std::move(options)) {}

std::variant<Route, RouteError> RequestValidator::FindRoute(const std::string& method, const std::string& path) const {
  return routes_.FindRoute(method, path);
}

std::optional<ValidationError> RequestValidator::ValidateRequest(const Route& route, RequestInput& request) const {
  const Operation& op = *route.operation;
  if (auto e = checkSecurity(op.security, request)) return e;
  if (request.queryError) return ValidationError{ValidationErrorKind::kRequest, "invalid query: " + *request.queryError};
  for (const auto& p : op.parameters) {
    if (auto e = checkParameter(p, route, request)) return e;
  }
  return checkBody(op, request);
}

std::optional<ValidationError> RequestValidator::checkSecurity(const std::vector<SecurityRequirement>& security,
                                                              const RequestInput& request) const {
  if (security.empty()) return std::nullopt;
  std::vector<std::string> failures;
  for (const auto& requirement : security) {
    bool satisfied = true;
    for (const auto& [name, scopes] : requirement.schemes) {
      if (!options_.authenticate) {
        return ValidationError{ValidationErrorKind::kOther, fmt::format("no authentication function for security scheme \"{}\"", name)};
      }
      auto ok = options_.authenticate(AuthenticationInput{name, *doc_->SecurityScheme(name), scopes, request});
      if (!ok) {
        failures.push_back(ok.error().text());
        satisfied = false;
        break;
      }
    }
    if (satisfied) return std::nullopt;
  }
  std::string text = "security requirements failed: ";
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? " | " : "") + failures[i];
  return ValidationError{ValidationErrorKind::kSecurity, text};
}

std::optional<ValidationError> RequestValidator::checkParameter(const Parameter& p, const Route& route, RequestInput& request) const {
  const Json& schema = resolve(*doc_, *p.schema);
  const bool isArray = schema.value("type", "") == "array";
  std::vector<std::string> values;
  switch (p.in) {
    case ParameterLocation::kQuery: values = QueryValues(request.query, p.name); break;
    case ParameterLocation::kHeader: values = request.headers.Values(p.name); break;
    case ParameterLocation::kPath:
      if (auto it = route.pathParams.find(p.name); it != route.pathParams.end()) values.push_back(it->second);
      break;
  }
  // Empty means that the parameter is absent. "?x=" yields one empty value, which is converted and
  // checked like any other.
  if (values.empty()) {
    // The default comes before the `required` test, so a required parameter that has one is not
    // reported missing. An array default [1,2] is added as two entries of the same name; for a
    // path parameter nothing is written.
    if (auto def = schema.find("default"); def != schema.end()) {
      std::vector<std::string> texts;
      if (def->is_array()) {
        for (const auto& v : *def) texts.push_back(defaultText(v));
      } else {
        texts.push_back(defaultText(*def));
      }
      for (auto& t : texts) {
        if (p.in == ParameterLocation::kQuery) request.query.emplace_back(p.name, t);
        if (p.in == ParameterLocation::kHeader) request.headers.Add(p.name, t);
      }
      return std::nullopt;
    }
    if (p.required) return paramError(p, "value is required but missing");
    return std::nullopt;
  }
  if (!isArray && values.size() > 1) return paramError(p, "multiple values are not allowed");
  // An exploded query array has one value per occurrence, as in "x=1&x=2". Any other array must
  // arrive as one comma-separated value: "1,2" is split into "1" and "2".
  if (isArray && (!p.explode || p.in != ParameterLocation::kQuery)) {
    if (values.size() > 1) return paramError(p, "multiple values are not allowed");
    values = splitComma(values[0]);
  }
  Json value;
  if (isArray) {
    value = Json::array();
    const Json& items = resolve(*doc_, schema.at("items"));
    for (const auto& text : values) {
      auto item = convertScalar(text, items);
      if (!item) return paramError(p, item.error().text());
      value.push_back(std::move(*item));
    }
  } else {
    auto scalar = convertScalar(values[0], schema);
    if (!scalar) return paramError(p, scalar.error().text());
    value = std::move(*scalar);
  }
  SchemaValidator validator(*doc_);
  // Defaults are off because `value` serves this check only; the request keeps the parameter as
  // text.
  if (auto ok = validator.Validate(*p.schema, value, SchemaOptions{true, false}); !ok) {
    return paramError(p, ok.error().text());
  }
  return std::nullopt;
}

std::optional<ValidationError> RequestValidator::checkBody(const Operation& op, RequestInput& request) const {
  if (!op.requestBody) return std::nullopt;
  const RequestBody& declared = *op.requestBody;
  // Tested before the header, so that an omitted optional body needs no Content-Type.
  if (request.body.empty()) {
    if (declared.required) return bodyError("value is required but missing");
    return std::nullopt;
  }
  auto contentType = request.headers.Find("Content-Type");
  if (!contentType) return bodyError("header Content-Type is missing");
  std::string media = mediaTypeOf(*contentType);
  const MediaType* mt = findMediaType(declared, media);
  if (!mt) {
    return bodyError(fmt::format("header Content-Type has unexpected value {}", quoteText(*contentType)));
  }
  // Has to precede the JSON test: a media type declared without a schema accepts a body that is
  // not JSON.
  if (!mt->schema) return std::nullopt;
  if (!isJSON(media)) return bodyError(fmt::format("content type \"{}\" cannot be checked", media));
  auto value = decodeJSON(request.body);
  if (!value) return bodyError("failed to decode request body: " + value.error().text());
  bool changed = false;
  SchemaValidator validator(*doc_);
  if (auto ok = validator.Validate(*mt->schema, *value, SchemaOptions{true, true}, &changed); !ok) {
    return bodyError("doesn't match schema: " + ok.error().text());
  }
  // Without a new default the client's own bytes stay, with their spacing and key order. A failed
  // check above leaves them alone too.
  if (changed) request.body = value->dump();
  return std::nullopt;
}

}  // namespace halvo::api::openapi
