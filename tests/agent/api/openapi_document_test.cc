/*
 * Loads small API documents from strings and checks what the loader refuses and how it resolves
 * the rest. The refusal tests wrap fragments of JSON with docWith and look for a piece of the
 * error text, in one of them together with the place of the faulty schema. The other tests read
 * the loaded document back, to see parameters merged per operation and external references
 * replaced by what they point to. Files are simulated by a map behind the loader's ReadFromURI
 * callback, so nothing is read from disk.
 */
#include "agent/api/openapi_document.h"

#include <gtest/gtest.h>

#include <map>

#include "common/clean_path.h"

namespace halvo::api::openapi {
namespace {

// Both arguments are pasted in as raw JSON, so a caller must pass complete values; a stray brace
// would turn the case into a parse error.
std::string docWith(const std::string& paths, const std::string& components = "{}") {
  return R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":)" + paths + R"(,"components":)" + components + "}";
}

TEST(OpenAPILoaderTest, RejectsWhatTheValidatorCannotCheck) {
  struct Case {
    const char* name;
    std::string doc;
    const char* want;
  };
  // Each `want` is only a part of the error text. The document with "swagger" has no "openapi"
  // member, which is why the version quoted in its error is empty. The path parameter case leaves
  // out "required", showing that its absence is refused just like an explicit false.
  const Case kCases[] = {
      {"not json", "{", "parse API document"},
      {"old version", R"({"swagger":"2.0","paths":{}})", "unsupported openapi version \"\""},
      {"no paths", R"({"openapi":"3.0.3"})", "no paths"},
      {"pattern", docWith("{}", R"({"schemas":{"A":{"type":"string","pattern":"^a"}}})"),
       "/components/schemas/A: unsupported schema keyword \"pattern\""},
      {"unknown type", docWith("{}", R"({"schemas":{"A":{"type":"date"}}})"), "unsupported type \"date\""},
      {"dangling ref", docWith(R"({"/a":{"get":{"parameters":[{"$ref":"#/components/parameters/Nope"}]}}})"),
       "unresolved reference \"#/components/parameters/Nope\""},
      {"cookie parameter", docWith(R"({"/a":{"get":{"parameters":[{"name":"c","in":"cookie","schema":{"type":"string"}}]}}})"),
       "parameters in cookie are not supported"},
      {"object parameter", docWith(R"({"/a":{"get":{"parameters":[{"name":"o","in":"query","schema":{"type":"object"}}]}}})"),
       "object parameters are not supported"},
      {"optional path parameter", docWith(R"({"/a/{x}":{"get":{"parameters":[{"name":"x","in":"path","schema":{"type":"string"}}]}}})"),
       "path parameter \"x\" must be required"},
      {"unknown security scheme", docWith(R"({"/a":{"get":{"security":[{"nope":[]}]}}})"), "unknown security scheme \"nope\""},
      {"external ref not allowed", docWith("{}", R"({"schemas":{"A":{"$ref":"other.json#/A"}}})"),
       "external reference \"other.json#/A\" is not allowed"},
      {"wrong member type", docWith(R"({"/a":{"get":{"parameters":[{"name":"q","in":"query","required":"yes","schema":{"type":"string"}}]}}})"),
       "API document:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A loader with default settings, under which external references are refused.
    auto r = Loader{}.LoadFromData(c.doc);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

// The validator checks only some keywords; a document that used any other
// would have constraints that nothing enforces, so loading refuses it,
// wherever the schema stands.
TEST(OpenAPILoaderTest, RefusesSchemaKeywordsTheValidatorDoesNotCheck) {
  const char* kUnchecked[] = {"anyOf", "oneOf", "not", "nullable", "additionalProperties", "writeOnly",
                              "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf",
                              "minLength", "maxLength", "pattern", "minItems", "maxItems", "uniqueItems",
                              "minProperties", "maxProperties", "discriminator"};
  struct Place {
    const char* name;
    std::string paths;
    std::string components;
    const char* at;
  };
  for (const char* keyword : kUnchecked) {
    // The value 1 is of the wrong type for several of these keywords. The expected error is the
    // same for all of them, so the keyword must be refused by its name and not by its value.
    const std::string bad = std::string(R"({"type":"string",")") + keyword + R"(":1})";
    // Puts the bad schema in five places, which with 20 keywords makes 100 documents. `at` is the
    // path the error must name; in the parameter case the key "/a" brings its own slash, hence
    // "/paths//a".
    const Place kPlaces[] = {
        {"component", "{}", R"({"schemas":{"A":)" + bad + "}}", "/components/schemas/A"},
        {"property", "{}", R"({"schemas":{"A":{"type":"object","properties":{"p":)" + bad + "}}}}",
         "/components/schemas/A/properties/p"},
        {"array items", "{}", R"({"schemas":{"A":{"type":"array","items":)" + bad + "}}}", "/components/schemas/A/items"},
        {"allOf member", "{}", R"({"schemas":{"A":{"allOf":[)" + bad + "]}}}", "/components/schemas/A/allOf/0"},
        {"parameter", R"({"/a":{"get":{"parameters":[{"name":"q","in":"query","schema":)" + bad + "}]}}}", "{}",
         "/paths//a/get/parameters/0/schema"},
    };
    for (const auto& place : kPlaces) {
      SCOPED_TRACE(std::string(keyword) + " in " + place.name);
      auto r = Loader{}.LoadFromData(docWith(place.paths, place.components));
      ASSERT_FALSE(r);
      // Place and keyword are matched as one string, so an error about the right keyword at the
      // wrong schema does not pass.
      EXPECT_NE(r.error().text().find(std::string(place.at) + ": unsupported schema keyword \"" + keyword + "\""),
                std::string::npos)
          << r.error().text();
    }
  }
}

TEST(OpenAPILoaderTest, MergesPathAndOperationParameters) {
  auto doc = Loader{}.LoadFromData(docWith(R"({"/a/{id}":{
      "parameters":[{"name":"id","in":"path","required":true,"schema":{"type":"string"}},
                    {"name":"q","in":"query","schema":{"type":"string"}}],
      "get":{"parameters":[{"name":"q","in":"query","required":true,"schema":{"type":"integer"}}]},
      "post":{}}})"));
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& ops = (*doc)->Operations();
  ASSERT_EQ(ops.size(), 2u);
  // The order of the operations is not relied on.
  const Operation& get = ops[0].method == "GET" ? ops[0] : ops[1];
  // Two and not three: "q" is in the query at both levels, so the operation's entry replaces the
  // path's one instead of being added. It keeps its position after "id".
  ASSERT_EQ(get.parameters.size(), 2u);
  EXPECT_EQ(get.parameters[1].name, "q");
  EXPECT_TRUE(get.parameters[1].required);  // the operation's own definition wins
  EXPECT_EQ((*get.parameters[1].schema)["type"], "integer");
  EXPECT_TRUE(get.security.empty());
}

TEST(OpenAPILoaderTest, ExternalReferencesAreReadAndCopiedIn) {
  std::map<std::string, std::string> files = {
      {"schemas/common.json", R"({"Name":{"type":"string","enum":["a"]}})"},
  };
  Loader loader;
  // The flag permits external references and the callback below supplies their text; this test
  // sets both.
  loader.IsExternalRefsAllowed = true;
  loader.ReadFromURI = [&](const std::string& uri) -> Result<std::string> {
    // "./schemas//common.json" becomes "schemas/common.json", the key used in the map.
    std::string path = CleanPath(uri);
    auto it = files.find(path);
    if (it == files.end()) return Error("path not found: " + path);
    return it->second;
  };
  auto doc = loader.LoadFromData(docWith("{}", R"({"schemas":{"A":{"$ref":"./schemas//common.json#/Name"}}})"));
  ASSERT_TRUE(doc) << doc.error().text();
  // Only the "Name" member is copied in, and it stands where the $ref was.
  EXPECT_EQ((*doc)->Root()["components"]["schemas"]["A"], (Json{{"type", "string"}, {"enum", {"a"}}}));

  auto missing = loader.LoadFromData(docWith("{}", R"({"schemas":{"A":{"$ref":"x/../gone.json#/Name"}}})"));
  ASSERT_FALSE(missing);
  // The callback's own error comes through unchanged, with "x/../gone.json" already shortened to
  // "gone.json".
  EXPECT_EQ(missing.error().text(), "path not found: gone.json");
}

}  // namespace
}  // namespace halvo::api::openapi
