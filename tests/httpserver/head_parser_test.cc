// Request heads a piece at a time: where they end, and the limits that
// refuse them before they are kept whole.
#include "httpserver/head_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::httpserver {
namespace {

// The small limits keep each refusal in the case table below to one cause: a 500-byte line breaks
// the 100-byte line limit while its head stays under 1024 bytes, and six short fields make a head
// of just 72 bytes.
HeadLimits Limits() {
  HeadLimits l;
  l.maxHeadBytes = 1024;
  l.maxFields = 5;
  l.maxLineBytes = 100;
  return l;
}

// Feeds `head` one byte at a time, as a dripping client sends it.
HeadScanner::State Drip(HeadScanner& scanner, const std::string& head, size_t& fedWhenDecided) {
  // Scan gets the whole prefix so far, not just the new byte. The loop stops at the first verdict,
  // so `fedWhenDecided` is the shortest prefix that settles it.
  for (size_t n = 1; n <= head.size(); ++n) {
    auto state = scanner.Scan(std::string_view(head).substr(0, n));
    if (state != HeadScanner::State::kMore) {
      fedWhenDecided = n;
      return state;
    }
  }
  fedWhenDecided = head.size();
  return HeadScanner::State::kMore;
}

std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HeadScannerTest, RefusesAsSoonAsALimitIsPassed) {
  const HeadLimits limits = Limits();
  struct Case {
    const char* name;
    std::string head;
    HeadScanner::State want;
    int status;
    // Shows that a refusal does not wait for the end of the head: the long field line starts after
    // 16 bytes and may have 100, so 120 is enough although 500 follow.
    size_t decidedWithin;  // bytes fed at most when the answer is known
  };
  const Case kCases[] = {
      {"complete", "GET / HTTP/1.1\r\n" + Fields(5) + "\r\n", HeadScanner::State::kComplete, 0, 200},
      {"bare LF lines", "GET / HTTP/1.1\nA: b\n\n", HeadScanner::State::kComplete, 0, 30},
      {"one field too many", "GET / HTTP/1.1\r\n" + Fields(6) + "\r\n", HeadScanner::State::kRefused, 431, 200},
      {"field line too long", "GET / HTTP/1.1\r\nX: " + std::string(500, 'a') + "\r\n\r\n", HeadScanner::State::kRefused,
       400, 120},
      {"request line too long", "GET /" + std::string(500, 'a') + " HTTP/1.1\r\n\r\n", HeadScanner::State::kRefused, 414,
       120},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeadScanner scanner(limits);
    size_t fed = 0;
    EXPECT_EQ(Drip(scanner, c.head, fed), c.want);
    // The status counts for refused heads alone; the 0 in the complete cases is not compared.
    if (c.want == HeadScanner::State::kRefused) EXPECT_EQ(scanner.RefusalStatus(), c.status);
    // The blank line that ends the head is counted too, so the bare LF head gives 21.
    if (c.want == HeadScanner::State::kComplete) EXPECT_EQ(scanner.HeadBytes(), c.head.size());
    EXPECT_LE(fed, c.decidedWithin);
  }
}

TEST(HeadScannerTest, ManyShortLinesAreRefusedByTheTotal) {
  HeadLimits limits = Limits();
  // With the field limit out of the way, 200 short fields come to 2106 bytes with the request
  // line, and the total is the limit they pass.
  limits.maxFields = 1000;
  HeadScanner scanner(limits);
  std::string head = "GET / HTTP/1.1\r\n" + Fields(200);
  size_t fed = 0;
  EXPECT_EQ(Drip(scanner, head, fed), HeadScanner::State::kRefused);
  EXPECT_EQ(scanner.RefusalStatus(), 431);
  // The verdict is due on the first byte past the limit, here byte 1025.
  EXPECT_LE(fed, limits.maxHeadBytes + 1);
}

TEST(ParseHeadTest, FieldsAndRefusals) {
  HeadLimits limits;
  limits.methods = {"GET", "PUT"};
  auto ok = ParseHead("PUT /a%20b?x=1 HTTP/1.0\r\nHost: h\r\nX-Two:  spaced value \t\r\nx-two: again\r\n\r\n", limits);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->method, "PUT");
  EXPECT_EQ(ok->target, "/a%20b?x=1");
  EXPECT_EQ(ok->version, "HTTP/1.0");
  EXPECT_EQ(ok->Header("x-TWO"), "spaced value");
  EXPECT_EQ(ok->headers.Values("X-Two"), (std::vector<std::string>{"spaced value", "again"}));
  EXPECT_TRUE(ok->WantsClose());  // HTTP/1.0 without keep-alive
  // HTTP/1.0 may leave Host out; HTTP/1.1 names it once.
  EXPECT_TRUE(ParseHead("GET / HTTP/1.0\r\n\r\n", limits));
  EXPECT_TRUE(ParseHead("GET / HTTP/1.1\r\nhost: h\r\n\r\n", limits));

  const char* kBad[] = {
      "HELLO\r\n\r\n",
      "BREW / HTTP/1.1\r\nHost: h\r\n\r\n",  // not an accepted method
      "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nNo colon\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n folded: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",  // control character in a value
      "GET / HTTP/1.1\r\n\r\n",                              // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",        // two Hosts
      "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n",        // two Hosts, even when alike
  };
  for (const char* head : kBad) {
    SCOPED_TRACE(head);
    auto bad = ParseHead(head, limits);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "400");
  }
}

}  // namespace
}  // namespace halvo::httpserver
