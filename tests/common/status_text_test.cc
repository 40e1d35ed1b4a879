/*
 * Checks the two lookups from an HTTP status code to its words, StatusText and ReasonPhrase,
 * against one table. They agree where a code has a standard phrase and differ where it has none.
 */
#include "common/status_text.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(StatusTextTest, StandardPhrasesAndWhatAStatusLineCarriesWithoutOne) {
  struct Case {
    int code;
    std::string_view text;
    std::string_view phrase;
  };
  // For 599 StatusText is empty, while ReasonPhrase falls back to "Server Error".
  const Case kCases[] = {
      {200, "OK", "OK"},
      {207, "Multi-Status", "Multi-Status"},
      {404, "Not Found", "Not Found"},
      {413, "Payload Too Large", "Payload Too Large"},
      {414, "URI Too Long", "URI Too Long"},
      {429, "Too Many Requests", "Too Many Requests"},
      {431, "Request Header Fields Too Large", "Request Header Fields Too Large"},
      {507, "Insufficient Storage", "Insufficient Storage"},
      {299, "", "Client Error"},
      {499, "", "Client Error"},
      {599, "", "Server Error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.text);
    EXPECT_EQ(ReasonPhrase(c.code), c.phrase);
  }
}

}  // namespace
}  // namespace halvo
