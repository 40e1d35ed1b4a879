/*
 * Runs FailedAnswer on a table of response bodies under one fixed status and compares the whole
 * error text. A text "message" in a JSON object takes the place of the body after the dash; the
 * other bodies are appended byte for byte, line breaks included.
 */
#include "cli/cmd/answer.h"

#include <gtest/gtest.h>

namespace halvo::cli {
namespace {

TEST(FailedAnswerTest, MessageOrRawBody) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // An empty message still counts as a message: the text ends after the dash and does not fall
  // back to the raw body.
  const Case cases[] = {
      {"message", R"({"message":"backupFolderPath is required"})", "400 Bad Request - backupFolderPath is required"},
      {"empty message", R"({"message":""})", "400 Bad Request - "},
      {"object without message", R"({"error":"x"})", R"(400 Bad Request - {"error":"x"})"},
      {"message of the wrong type", R"({"message":5})", R"(400 Bad Request - {"message":5})"},
      {"not JSON", "plain failure\n", "400 Bad Request - plain failure\n"},
      {"JSON array", R"(["message"])", R"(400 Bad Request - ["message"])"},
      {"empty body", "", "400 Bad Request - "},
      {"format characters stay text", "100% %s %d", "400 Bad Request - 100% %s %d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailedAnswer("400 Bad Request", c.body).text(), c.want);
  }
}

}  // namespace
}  // namespace halvo::cli
