/*
 * Turns raw HTTP answers into typed responses and checks which slot, if any, receives the decoded
 * body. TakeRawResponse first moves the answer into the response, then DecodeSlots picks the slot
 * by status code and content type and decodes into it. An answer that matches no slot is a success
 * with empty slots and its body still available, while a matching one that does not decode fails
 * the call.
 */
#include "apiclient/response.h"

#include <gtest/gtest.h>

namespace halvo::apiclient {

struct Message {
  std::optional<std::string> Text;
};
// Lives in the namespace of Message, outside the unnamed one, where the decoder finds it by the
// type of its argument.
void from_json(const json::Value& j, Message& m) {
  json::RequireObject(j);
  json::ReadOptional(j, "message", m.Text);
}

namespace {

struct TwoSlots : ResponseBase {
  std::optional<Message> JSON200;
  std::optional<Message> JSON500;
};

Result<TwoSlots> Parse(int code, const std::string& contentType, const std::string& body) {
  HttpResponse raw{code, StatusLine(code, ""), {}, body};
  // The lower-case name still has to be found, since header names match regardless of case. An
  // empty content type stands for no header at all.
  if (!contentType.empty()) raw.headers.emplace_back("content-type", contentType);
  TwoSlots r;
  // Has to come before DecodeSlots, which reads the status, the headers and the body from r.
  TakeRawResponse(std::move(raw), r);
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(500, r.JSON500)); !d) return d.error();
  return r;
}

TEST(DecodeSlotsTest, SortsByStatusAndContentType) {
  struct Case {
    const char* name;
    int code;
    std::string contentType;
    std::string body;
    bool want200;
    bool want500;
  };
  // Bodies such as "not json" would fail if anyone tried to decode them, so success with empty
  // slots proves that no attempt was made. "application/problem+json" counts as JSON, while
  // "application/JSON" does not, because the value is compared with case.
  const Case kCases[] = {
      {"200 json", 200, "application/json", R"({"message":"a"})", true, false},
      {"parameters allowed", 200, "application/json; charset=utf-8", R"({"message":"a"})", true, false},
      {"any json type", 200, "application/problem+json", R"({"message":"a"})", true, false},
      {"500 json", 500, "application/json", R"({"message":"a"})", false, true},
      {"text/plain 200 leaves slots empty", 200, "text/plain", "not json", false, false},
      {"case-sensitive", 200, "application/JSON", "not json", false, false},
      {"no content type", 200, "", "not json", false, false},
      {"undocumented status with json", 503, "application/json", "also not json", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.code, c.contentType, c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->JSON200.has_value(), c.want200);
    EXPECT_EQ(r->JSON500.has_value(), c.want500);
    EXPECT_EQ(r->Body, c.body);
    EXPECT_EQ(r->StatusCode(), c.code);
    // The body was moved to r.Body, so a large answer is not held twice.
    EXPECT_TRUE(r->HTTPResponse->body.empty());
  }
}

TEST(DecodeSlotsTest, MatchingSlotThatDoesNotDecodeFailsTheCall) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The whole message is compared, parser text included, so a change in the library's wording
  // shows up here. An empty body counts as a decode failure once the content type promises JSON.
  const Case kCases[] = {
      {"<html>",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'"},
      {R"({"message":5})", "decode JSON: \"message\": expected a text, got number"},
      {"[]", "decode JSON: expected an object, got array"},
      {"",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = Parse(200, "application/json", c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ResponseBaseTest, StatusWithoutAnswer) {
  // No answer was taken in, so there is no HTTP response behind it; both accessors have to cope
  // with that.
  ResponseBase none;
  EXPECT_EQ(none.Status(), "");
  EXPECT_EQ(none.StatusCode(), 0);
}

TEST(StatusLineTest, ReasonOrStandardText) {
  EXPECT_EQ(StatusLine(503, "Service Unavailable"), "503 Service Unavailable");
  EXPECT_EQ(StatusLine(503, ""), "503 Service Unavailable");
  EXPECT_EQ(StatusLine(200, "Fine"), "200 Fine");
  EXPECT_EQ(StatusLine(599, ""), "599");
}

}  // namespace
}  // namespace halvo::apiclient
