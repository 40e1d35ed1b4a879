/*
 * Checks both directions of the JSON helpers. Decoding goes through Decode<Sample>, which turns a
 * body into a record by way of from_json below, or gives an error whose text names the member at
 * fault. Encoding is checked at three levels: AppendString for one text, AppendSortedObject for a
 * map, and Marshal for a whole Value. The append helpers add to a string the caller owns, so each
 * check starts from an empty one.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace halvo::json {

// A record shaped like the clients' records: optional members of each kind
// and one member that is always written.
struct Sample {
  std::optional<std::string> Name;
  std::optional<int64_t> Size;
  std::optional<int32_t> Port;
  std::optional<bool> Flag;
  std::optional<std::vector<std::string>> List;
  std::optional<std::unordered_map<std::string, int64_t>> Sizes;
  std::string Path;
};

// RequireObject comes first so that a body such as [] is reported as "expected an object, got
// array" before a member is looked up. The names given here are the ones the error texts quote.
void from_json(const Value& j, Sample& s) {
  RequireObject(j);
  ReadOptional(j, "name", s.Name);
  ReadOptional(j, "size", s.Size);
  ReadOptional(j, "port", s.Port);
  ReadOptional(j, "flag", s.Flag);
  ReadOptional(j, "list", s.List);
  ReadOptional(j, "sizes", s.Sizes);
  ReadText(j, "path", s.Path);
}

namespace {

// The size is the largest int64, which a detour through a double would round up to 2^63, out of
// range.
TEST(JSONDecodeTest, ReadsEveryKindAndIgnoresUnknownMembers) {
  auto s = Decode<Sample>(
      R"({"name":"n","size":9223372036854775807,"port":-5,"flag":false,"list":["a","b"],)"
      R"("sizes":{"x":1,"y":2},"path":"/p","other":{"deep":[1,2]}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Name, "n");
  EXPECT_EQ(s->Size, INT64_MAX);
  EXPECT_EQ(s->Port, -5);
  // An empty optional does not equal false, so this also proves that the member was read.
  EXPECT_EQ(s->Flag, false);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s->List, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->Sizes, (std::unordered_map<std::string, int64_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(s->Path, "/p");
}

// A null path leaves the plain string empty, so a record cannot tell it from a path written as "".
TEST(JSONDecodeTest, NullAndAbsentAreAbsent) {
  auto s = Decode<Sample>(R"({"name":null,"path":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->Name);
  EXPECT_FALSE(s->Size);
  EXPECT_EQ(s->Path, "");
}

TEST(JSONDecodeTest, WrongTypesAndBadTextFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantInError;
  };
  // The wanted text is only searched for within the error, so a row may give just part of it.
  // Integers are judged by how they are written: 1e3 fails although it is worth 1000. 4294967296
  // is 2^32, which would turn into port 0 if cut to 32 bits. Errors inside a map name the member
  // and then the key; those inside a list name only the member.
  const Case kCases[] = {
      {"number for text", R"({"name":5})", "\"name\": expected a text, got number"},
      {"text for integer", R"({"size":"5"})", "\"size\": expected an integer, got string"},
      {"fraction for integer", R"({"size":1.5})", "\"size\": expected an integer, got number"},
      {"exponent for integer", R"({"size":1e3})", "expected an integer"},
      {"integer above int64", R"({"size":9223372036854775808})", "\"size\": integer out of range"},
      {"port out of int32", R"({"port":4294967296})", "\"port\": integer out of range"},
      {"number for boolean", R"({"flag":1})", "\"flag\": expected a boolean, got number"},
      {"object for list", R"({"list":{}})", "\"list\": expected an array, got object"},
      {"wrong element", R"({"list":["a",1]})", "\"list\": expected a text, got number"},
      {"wrong map value", R"({"sizes":{"x":"1"}})", "\"sizes\": \"x\": expected an integer, got string"},
      {"number for always-written text", R"({"path":1})", "\"path\": expected a text"},
      {"array for record", R"([])", "expected an object, got array"},
      {"text for record", R"("x")", "expected an object, got string"},
      {"not JSON", "<html>", "parse error"},
      {"empty body", "", "parse error"},
      {"trailing garbage", "{} x", "parse error"},
      {"truncated", R"({"name":"n")", "parse error"},
      {"nesting too deep", std::string(100000, '[') + std::string(100000, ']'), "nesting too deep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = Decode<Sample>(c.body);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.wantInError), std::string::npos) << s.error().text();
  }
}

TEST(JSONEncodeTest, StringsAreEscapedAndValidUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each byte that belongs to no valid sequence becomes its own U+FFFD (EF BF BD): the two bytes
  // E2 82 give two, the surrogate's three bytes give three. Literals such as "a\xFF" "b" are split
  // because b is a hex digit and would join the escape. Inputs with a NUL inside need the explicit
  // length.
  const Case kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", std::string("\n\t\x01\x1f", 4), R"("\n\t\u0001\u001f")"},
      {"valid UTF-8 kept", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray byte replaced", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence replaced", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate replaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong replaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Parsing the output checks it independently of the wanted text in the row.
    EXPECT_TRUE(Value::accept(out)) << out;
  }
}

TEST(JSONEncodeTest, SortedObjectWritesKeysInByteOrder) {
  std::unordered_map<std::string, int64_t> sizes{{"b", 2}, {"a/c", 1}, {"B", 3}, {"\xC3\xA4", 4}};
  std::string out;
  // The callback writes only the value; keys, quotes and commas come from AppendSortedObject.
  AppendSortedObject(out, sizes, [](std::string& o, int64_t v) { o += std::to_string(v); });
  // Bytes compare as unsigned: B (0x42), a (0x61), b (0x62), then 0xC3, which would come first if
  // char were compared as signed.
  EXPECT_EQ(out, "{\"B\":3,\"a/c\":1,\"b\":2,\"\xC3\xA4\":4}");
  std::string empty;
  AppendSortedObject(empty, std::unordered_map<std::string, int64_t>{}, [](std::string&, int64_t) {});
  EXPECT_EQ(empty, "{}");
}

TEST(JSONEncodeTest, MarshalReplacesInvalidUTF8InsteadOfThrowing) {
  // A list holding one pair that starts with a text makes an object, not an array.
  auto out = Marshal(Value{{"path", "x\xFF"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"path\":\"x\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace halvo::json
