#include "agent/api/openapi_request_validator.h"

#include <gtest/gtest.h>

#include "agent/api/api_document.h"

namespace halvo::api::openapi {
namespace {

using httpserver::Headers;

// kNoRoute and kMethodNotAllowed come from the route lookup, the two after them from validation.
// kRequest covers what is wrong with the request itself, whether in its parameters or its body.
enum class Want { kOk, kNoRoute, kMethodNotAllowed, kRequest, kSecurity };

// The defaults describe success. After a failed route lookup `input` stays empty, because
// validation never ran.
struct Outcome {
  Want kind = Want::kOk;
  std::string text;
  RequestInput input;
};

RequestInput makeInput(const std::string& method, const std::string& target, const std::string& body,
                       std::vector<Headers::Entry> headers) {
  RequestInput in;
  in.method = method;
  auto q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target as the path.
  in.path = target.substr(0, q);
  if (q != std::string::npos) {
    auto parsed = ParseQuery(target.substr(q + 1));
    in.query = parsed.params;
    // A parse error is stored and not reported here; the "bad escape" case relies on the validator
    // turning it into its own error.
    in.queryError = parsed.error;
  }
  // Added one by one, so a case can give the same header twice.
  for (auto& [k, v] : headers) in.headers.Add(k, v);
  in.body = body;
  return in;
}

// Accepts the request when its Authorization header is "key".
Result<void> acceptKey(const AuthenticationInput& in) {
  // Fails the test if the document declares its key anywhere but in a header.
  EXPECT_EQ(in.scheme.value("in", ""), "header");
  // The header's name is taken from the document's scheme, so the check follows the document if
  // the name there changes.
  if (in.request.headers.Get(in.scheme.value("name", "")) == "key") return Ok();
  return Error("wrong key");
}

Outcome run(const RequestValidator& v, RequestInput in) {
  Outcome out;
  // Route lookup comes first, so an unknown path or method is reported even when the key or the
  // body is wrong as well.
  auto route = v.FindRoute(in.method, in.path);
  if (auto* err = std::get_if<RouteError>(&route)) {
    out.kind = err->kind == RouteErrorKind::kMethodNotAllowed ? Want::kMethodNotAllowed : Want::kNoRoute;
    out.text = err->text;
    return out;
  }
  auto e = v.ValidateRequest(std::get<Route>(route), in);
  // Moved only after validation, which needs the request and may add defaults to it.
  out.input = std::move(in);
  if (!e) return out;
  // kOther stands for an internal error. Without this check it would be folded into kRequest below
  // and could pass for a fault in the request.
  EXPECT_NE(e->kind, ValidationErrorKind::kOther) << e->text;
  out.kind = e->kind == ValidationErrorKind::kSecurity ? Want::kSecurity : Want::kRequest;
  out.text = e->text;
  return out;
}

class AgentDocumentValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = GetSwagger();
    // A fatal failure in SetUp keeps the test body from running, so validator_ is not used while
    // null.
    ASSERT_TRUE(doc) << doc.error().text();
    validator_ = std::make_unique<RequestValidator>(*doc, ValidationOptions{acceptKey});
  }
  std::unique_ptr<RequestValidator> validator_;
};

// The key is included because security is checked before the parameters; without it, cases meant
// for the body would end as kSecurity.
const std::vector<Headers::Entry> kJSON = {{"Content-Type", "application/json"}, {"Authorization", "key"}};
const std::vector<Headers::Entry> kKeyOnly = {{"Authorization", "key"}};

TEST_F(AgentDocumentValidationTest, Requests) {
  // Has no braces, so that a case can append members to it: "{" + paths + ",\"paused\":\"yes\"}"
  // is a complete body with one extra member.
  const std::string paths = R"("client_folder_path":"/c","backup_folder_path":"/b")";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    std::vector<Headers::Entry> headers;
    Want want;
    std::string text;  // the whole error text when not ok
  };
  // Several cases fix a boundary. "full=" is present but empty, which is refused as a bad boolean
  // and not taken as missing; likewise an empty folder path or token passes, since only absence
  // counts as missing. With a wrong key and a bad "full" together, the key is reported. Members
  // the schema does not know are let through, but read-only ones are refused, also inside
  // "session". A null is refused with a message of its own, not the one for a wrong type.
  const Case kCases[] = {
      {"list", "GET", "/backup", "", kKeyOnly, Want::kOk, ""},
      {"list full=false", "GET", "/backup?full=false", "", kKeyOnly, Want::kOk, ""},
      {"full not boolean", "GET", "/backup?full=abc", "", kKeyOnly, Want::kRequest,
       R"(parameter "full" in query has an error: value "abc" is not a boolean)"},
      {"full empty", "GET", "/backup?full=", "", kKeyOnly, Want::kRequest,
       R"(parameter "full" in query has an error: value "" is not a boolean)"},
      {"full twice", "GET", "/backup?full=true&full=false", "", kKeyOnly, Want::kRequest,
       R"(parameter "full" in query has an error: multiple values are not allowed)"},
      {"unknown path", "GET", "/nothing", "", kKeyOnly, Want::kNoRoute, "no matching operation was found"},
      {"trailing slash", "GET", "/backup/", "", kKeyOnly, Want::kNoRoute, "no matching operation was found"},
      {"unknown method", "PATCH", "/backup", "", kKeyOnly, Want::kMethodNotAllowed, "method not allowed"},
      {"no key", "GET", "/backup", "", {}, Want::kSecurity, "security requirements failed: wrong key"},
      {"security before parameters", "GET", "/backup?full=abc", "", {{"Authorization", "nope"}}, Want::kSecurity,
       "security requirements failed: wrong key"},
      {"stop without folder", "DELETE", "/backup", "", kKeyOnly, Want::kRequest,
       R"(parameter "client_folder_path" in query has an error: value is required but missing)"},
      {"stop folder", "DELETE", "/backup?client_folder_path=%2Fhome%2Fu+x", "", kKeyOnly, Want::kOk, ""},
      {"stop folder twice", "DELETE", "/backup?client_folder_path=a&client_folder_path=b", "", kKeyOnly, Want::kRequest,
       R"(parameter "client_folder_path" in query has an error: multiple values are not allowed)"},
      {"stop folder not utf-8", "DELETE", "/backup?client_folder_path=%FF", "", kKeyOnly, Want::kRequest,
       R"(parameter "client_folder_path" in query has an error: value is not valid UTF-8)"},
      {"bad escape", "DELETE", "/backup?client_folder_path=%zz", "", kKeyOnly, Want::kRequest,
       R"(invalid query: invalid URL escape "%zz")"},
      {"start", "POST", "/backup", "{" + paths + "}", kJSON, Want::kOk, ""},
      {"start with charset", "POST", "/backup", "{" + paths + "}",
       {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Authorization", "key"}}, Want::kOk, ""},
      {"start unknown member", "POST", "/backup", "{" + paths + R"(,"colour":"red"})", kJSON, Want::kOk, ""},
      {"in_progress", "POST", "/backup", "{" + paths + R"(,"in_progress":true})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/in_progress": property "in_progress" is read-only)"},
      {"session stage", "POST", "/backup", "{" + paths + R"(,"session":{"stage":"scan"}})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/session/stage": property "stage" is read-only)"},
      {"size", "POST", "/backup", "{" + paths + R"(,"client_folder_size":5})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/client_folder_size": property "client_folder_size" is read-only)"},
      {"missing path", "POST", "/backup", R"({"client_folder_path":"/c"})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: property "backup_folder_path" is missing)"},
      {"empty path passes", "POST", "/backup", R"({"client_folder_path":"/c","backup_folder_path":""})", kJSON, Want::kOk, ""},
      {"paused text", "POST", "/backup", "{" + paths + R"(,"paused":"yes"})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/paused": value must be a boolean)"},
      {"path number", "POST", "/backup", R"({"client_folder_path":7,"backup_folder_path":"/b"})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/client_folder_path": value must be a string)"},
      {"path null", "POST", "/backup", R"({"client_folder_path":null,"backup_folder_path":"/b"})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/client_folder_path": value is not nullable)"},
      {"array body", "POST", "/backup", "[]", kJSON, Want::kRequest,
       "request body has an error: doesn't match schema: value must be an object"},
      {"text/plain", "POST", "/backup", "{" + paths + "}", {{"Content-Type", "text/plain"}, {"Authorization", "key"}},
       Want::kRequest, R"(request body has an error: header Content-Type has unexpected value "text/plain")"},
      {"no content type", "POST", "/backup", "{" + paths + "}", kKeyOnly, Want::kRequest,
       "request body has an error: header Content-Type is missing"},
      {"empty body", "POST", "/backup", "", kJSON, Want::kRequest, "request body has an error: value is required but missing"},
      {"token", "PUT", "/device/auth", R"({"token":"abc"})", kJSON, Want::kOk, ""},
      {"empty token", "PUT", "/device/auth", R"({"token":""})", kJSON, Want::kOk, ""},
      {"no token", "PUT", "/device/auth", "{}", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: property "token" is missing)"},
      {"token number", "PUT", "/device/auth", R"({"token":5})", kJSON, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/token": value must be a string)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = run(*validator_, makeInput(c.method, c.target, c.body, c.headers));
    EXPECT_EQ(out.kind, c.want) << out.text;
    // Successful cases have an empty text, so this also shows that success leaves no message
    // behind.
    EXPECT_EQ(out.text, c.text);
  }
}

TEST_F(AgentDocumentValidationTest, BadJSONBodies) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // start of the error text
  };
  // These fail while the text is being decoded, before any schema is applied, so the missing
  // members in the first body are not mentioned. The byte 0xff can never occur in UTF-8. The 200
  // brackets are balanced and would be valid JSON, but exceed the limit of 64 levels. 1e400 is
  // beyond the range of a double, and is refused for that and not because the member should be a
  // boolean.
  const Case kCases[] = {
      {"malformed", R"({"client_folder_path": )", "request body has an error: failed to decode request body: parse error"},
      {"invalid utf-8", "{\"client_folder_path\":\"\xff\",\"backup_folder_path\":\"/b\"}",
       "request body has an error: failed to decode request body: parse error"},
      {"too deep", std::string(200, '[') + std::string(200, ']'),
       "request body has an error: failed to decode request body: JSON nested deeper than 64 levels"},
      {"trailing garbage", R"({"client_folder_path":"/c","backup_folder_path":"/b"} x)",
       "request body has an error: failed to decode request body: parse error"},
      {"number overflow", R"({"client_folder_path":"/c","backup_folder_path":"/b","keep_history_copy":1e400})",
       "request body has an error: failed to decode request body: number overflow parsing '1e400'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = run(*validator_, makeInput("POST", "/backup", c.body, kJSON));
    EXPECT_EQ(out.kind, Want::kRequest);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of a parse error's text is left open.
    EXPECT_EQ(out.text.rfind(c.want, 0), 0u) << out.text;
  }
}

TEST_F(AgentDocumentValidationTest, DefaultsAreFilledIn) {
  auto list = run(*validator_, makeInput("GET", "/backup?pretty", "", kKeyOnly));
  ASSERT_EQ(list.kind, Want::kOk) << list.text;
  // "pretty" is not a declared parameter and has no '='; it is kept with an empty value, and the
  // default for "full" is appended after it.
  EXPECT_EQ(list.input.query, (QueryParams{{"pretty", ""}, {"full", "true"}}));

  auto given = run(*validator_, makeInput("GET", "/backup?full=0", "", kKeyOnly));
  // A given value is passed on as written: "0" counts as a boolean but is not rewritten to
  // "false", and no second "full" is added.
  EXPECT_EQ(given.input.query, (QueryParams{{"full", "0"}}));

  auto start = run(*validator_, makeInput("POST", "/backup", R"({"client_folder_path":"/c","backup_folder_path":"/b"})", kJSON));
  ASSERT_EQ(start.kind, Want::kOk) << start.text;
  // Compared as parsed JSON, because filling in "paused" rewrites the body and its spacing or
  // member order may change.
  EXPECT_EQ(Json::parse(start.input.body), Json::parse(R"({"client_folder_path":"/c","backup_folder_path":"/b","paused":false})"));

  // A body that needs no default is passed on byte for byte.
  const std::string paused = R"({"paused":true,  "client_folder_path":"/c","backup_folder_path":"/b"})";
  auto kept = run(*validator_, makeInput("POST", "/backup", paused, kJSON));
  // The double space after "true," would be lost if the body were parsed and written out again.
  EXPECT_EQ(kept.input.body, paused);
}

// Paths, parameters and schemas that the agent's document does not have,
// built only from the keywords the validator checks.
const char* kGenericDoc = R"({
  "openapi": "3.0.3", "info": {"title": "t", "version": "1"},
  "servers": [{"url": "http://example.com/v1/"}],
  "paths": {
    "/items/{id}": {
      "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer", "format": "int32"}}],
      "get": {"parameters": [
        {"name": "tags", "in": "query", "schema": {"type": "array", "items": {"type": "string", "enum": ["a", "b"]}}},
        {"name": "X-Level", "in": "header", "required": true, "schema": {"type": "integer", "enum": [1, 2, 3]}}]}
    },
    "/items/special": {"get": {"operationId": "Special"}},
    "/things": {"post": {"security": [],
      "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Thing"}}}}}}
  },
  "components": {"schemas": {
    "Thing": {"type": "object", "properties": {
      "kind": {"type": "integer"},
      "labels": {"type": "array", "items": {"type": "string"}},
      "mode": {"allOf": [{"$ref": "#/components/schemas/Mode"}], "default": "fast"}}},
    "Mode": {"type": "string", "enum": ["fast", "slow"]}}}
})";

// Covers what the agent's document does not use, such as typed path segments, array and header
// parameters, and integer limits.
TEST(GenericValidationTest, PathsParametersAndSchemas) {
  auto doc = Loader{}.LoadFromData(kGenericDoc);
  ASSERT_TRUE(doc) << doc.error().text();
  RequestValidator v(*doc, ValidationOptions{});  // no callback: only /things has no security anyway
  const std::vector<Headers::Entry> level2 = {{"X-Level", "2"}};
  const std::vector<Headers::Entry> json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    std::vector<Headers::Entry> headers;
    Want want;
    std::string text;
  };
  // The server URL contributes only its path, so "/v1" must precede each route and "/items/7"
  // alone is unknown. 2147483648 is one more than the largest int32, and 9223372036854775808 one
  // more than the largest int64, while 9223372036854775807 still passes. An integer is judged by
  // value and not by spelling: 2.0 is accepted, 2.5 is not. Positions in error texts count from 0,
  // so the bad tag in "a, c" is at "/1". The header sent as "x-level" is found as "X-Level".
  const Case kCases[] = {
      {"path and array", "GET", "/v1/items/7?tags=a&tags=b", "", level2, Want::kOk, ""},
      {"outside the base path", "GET", "/items/7", "", level2, Want::kNoRoute, "no matching operation was found"},
      {"empty segment", "GET", "/v1/items/", "", level2, Want::kNoRoute, "no matching operation was found"},
      {"id not integer", "GET", "/v1/items/x", "", level2, Want::kRequest,
       R"(parameter "id" in path has an error: value "x" is not an integer)"},
      {"id beyond int32", "GET", "/v1/items/2147483648", "", level2, Want::kRequest,
       R"(parameter "id" in path has an error: value must be an int32)"},
      {"tag not allowed", "GET", "/v1/items/1?tags=a&tags=c", "", level2, Want::kRequest,
       R"(parameter "tags" in query has an error: Error at "/1": value is not one of the allowed values ["a","b"])"},
      {"header missing", "GET", "/v1/items/1", "", {}, Want::kRequest,
       R"(parameter "X-Level" in header has an error: value is required but missing)"},
      {"header not allowed", "GET", "/v1/items/1", "", {{"x-level", "4"}}, Want::kRequest,
       R"(parameter "X-Level" in header has an error: value is not one of the allowed values [1,2,3])"},
      {"integer", "POST", "/v1/things", R"({"kind":5})", json, Want::kOk, ""},
      {"beyond int64", "POST", "/v1/things", R"({"kind":9223372036854775808})", json, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/kind": value must be an int64)"},
      {"int64 maximum", "POST", "/v1/things", R"({"kind":9223372036854775807})", json, Want::kOk, ""},
      {"integral float", "POST", "/v1/things", R"({"kind":2.0})", json, Want::kOk, ""},
      {"fraction", "POST", "/v1/things", R"({"kind":2.5})", json, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/kind": value must be an integer)"},
      {"null", "POST", "/v1/things", R"({"labels":null})", json, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/labels": value is not nullable)"},
      {"extra member", "POST", "/v1/things", R"({"colour":1})", json, Want::kOk, ""},
      {"item type", "POST", "/v1/things", R"({"labels":[1]})", json, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/labels/0": value must be a string)"},
      {"enum through allOf", "POST", "/v1/things", R"({"mode":"warp"})", json, Want::kRequest,
       R"(request body has an error: doesn't match schema: Error at "/mode": value is not one of the allowed values ["fast","slow"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = run(v, makeInput(c.method, c.target, c.body, c.headers));
    EXPECT_EQ(out.kind, c.want) << out.text;
    EXPECT_EQ(out.text, c.text);
  }
}

TEST(GenericValidationTest, LiteralSegmentBeatsTemplateAndDefaultsReachNestedSchemas) {
  auto doc = Loader{}.LoadFromData(kGenericDoc);
  ASSERT_TRUE(doc) << doc.error().text();
  RequestValidator v(*doc, ValidationOptions{});
  // Both "/items/{id}" and "/items/special" fit this path. The literal one must win although it
  // stands later in the document; as an id, "special" would be refused for not being an integer.
  auto route = v.FindRoute("GET", "/v1/items/special");
  ASSERT_TRUE(std::holds_alternative<Route>(route));
  EXPECT_EQ(std::get<Route>(route).operation->operationId, "Special");
  auto templated = v.FindRoute("GET", "/v1/items/42");
  ASSERT_TRUE(std::holds_alternative<Route>(templated));
  // The lookup hands the segment on as text; its integer type is checked later, in
  // ValidateRequest.
  EXPECT_EQ(std::get<Route>(templated).pathParams.at("id"), "42");

  // Leaves out "mode", whose default stands beside the allOf in the property's own schema and not
  // in the schema it refers to.
  auto out = run(v, makeInput("POST", "/v1/things", R"({"kind":1})", {{"Content-Type", "application/json"}}));
  ASSERT_EQ(out.kind, Want::kOk) << out.text;
  EXPECT_EQ(Json::parse(out.input.body), Json::parse(R"({"kind":1,"mode":"fast"})"));
}

TEST(GenericValidationTest, MissingAuthenticationCallbackIsAnInternalError) {
  auto doc = GetSwagger();
  ASSERT_TRUE(doc);
  // The agent's document asks for a key, but these options hold no callback that could check one.
  RequestValidator v(*doc, ValidationOptions{});
  auto route = v.FindRoute("GET", "/backup");
  RequestInput in = makeInput("GET", "/backup", "", {});
  // Calls the validator directly, because run() treats kOther as a test failure.
  auto e = v.ValidateRequest(std::get<Route>(route), in);
  ASSERT_TRUE(e);
  // Must not be kSecurity: the caller has done nothing wrong that a different key could mend.
  EXPECT_EQ(e->kind, ValidationErrorKind::kOther);
}

}  // namespace
}  // namespace halvo::api::openapi
