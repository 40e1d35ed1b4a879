/*
 * Covers the three steps that make up an operation's URL: escaping a path segment, encoding a
 * query and joining both to the server's URL. Segments are escaped by the caller before the join,
 * and the join keeps those escapes as they are, so a slash or dots inside a name cannot change the
 * path. The server has to be an absolute URL, and its own query and fragment do not survive.
 */
#include "apiclient/url.h"

#include <gtest/gtest.h>

namespace halvo::apiclient {
namespace {

TEST(EscapePathSegmentTest, KeepsExactlyTheSegmentAlphabet) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  // A segment that is exactly "." or ".." is escaped although dots are otherwise kept, since it
  // would be taken as a step within the path. The percent sign is escaped too, so a value must
  // pass through here once: a second pass would turn "a%2Fb" into "a%252Fb".
  const Case kCases[] = {
      {"unreserved", "Az09-._~", "Az09-._~"},
      {"sub-delims that stay", ":@&=+$", ":@&=+$"},
      {"event name", "client:run_backup_begin", "client:run_backup_begin"},
      {"slash", "a/b", "a%2Fb"},
      {"separators", ";,?#", "%3B%2C%3F%23"},
      {"blank and percent", "a b%", "a%20b%25"},
      {"non-ASCII bytes upper-case hex", "\xC3\xA4", "%C3%A4"},
      {"quotes and brackets", "\"'[]()!*", "%22%27%5B%5D%28%29%21%2A"},
      {"dot inside a segment", "a.b", "a.b"},
      {"dot segment", ".", "%2E"},
      {"dot-dot segment", "..", "%2E%2E"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapePathSegment(c.value), c.want);
  }
}

TEST(QueryTest, FormEncodingAndKeyOrder) {
  // Form encoding differs from path escaping: a blank becomes "+", so a real plus has to become
  // %2B to stay distinct, and "&" and "=", which a segment keeps, are escaped.
  EXPECT_EQ(QueryEscape("My Docs/ä&x=1+2~"), "My+Docs%2F%C3%A4%26x%3D1%2B2~");
  QueryValues q;
  EXPECT_TRUE(q.empty());
  q.Add("success", "true");
  q.Add("client_folder_path", "/home/u/My Docs");
  q.Add("names", "b");
  q.Add("names", "a");
  // Keys are sorted, but values of one key stay in the order they were added, so names=b comes
  // before names=a.
  EXPECT_EQ(q.Encode(), "client_folder_path=%2Fhome%2Fu%2FMy+Docs&names=b&names=a&success=true");

  QueryValues bytes;  // ascending byte order, not locale order
  bytes.Add("b", "1");
  bytes.Add("B", "2");
  bytes.Add("\xC3\xA4", "3");
  bytes.Add("a", "4");
  EXPECT_EQ(bytes.Encode(), "B=2&a=4&b=1&%C3%A4=3");
}

TEST(OperationURLTest, ResolvesBelowTheServerPath) {
  struct Case {
    const char* name;
    std::string server;
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"root and root path", "http://10.0.0.2:9527/", "/", "http://10.0.0.2:9527/"},
      {"root", "http://h:1/", "/backup", "http://h:1/backup"},
      {"base path", "http://h:1/v2/files/", "/backup/c1", "http://h:1/v2/files/backup/c1"},
      {"deeper operation", "http://h:1/v2/message_bus/", "/event/halvo-client-backup/client:run_backup_end",
       "http://h:1/v2/message_bus/event/halvo-client-backup/client:run_backup_end"},
      {"escaped slash stays one segment", "http://h:1/v2/files/", "/backup/a%2Fb",
       "http://h:1/v2/files/backup/a%2Fb"},
      {"escaped dot segment is not a step up", "http://h:1/v2/files/", "/backup/%2E%2E",
       "http://h:1/v2/files/backup/%2E%2E"},
      {"server query and fragment dropped", "http://h:1/x/?a=1#f", "/backup", "http://h:1/x/backup"},
      {"without trailing slash the last segment is replaced", "http://h:1/x", "/backup", "http://h:1/backup"},
      {"host without path", "http://h:1", "/backup", "http://h:1/backup"},
      {"ipv6", "http://[::1]:80/", "/a", "http://[::1]:80/a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto url = OperationURL(c.server, c.path);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(OperationURLTest, QueryIsTheWholeQuery) {
  QueryValues q;
  q.Add("full", "false");
  auto url = OperationURL("http://h:1/x/?old=1", "/backup", q);
  ASSERT_TRUE(url);
  // The server's "old=1" is dropped, not merged with the query of the operation.
  EXPECT_EQ(*url, "http://h:1/x/backup?full=false");
}

TEST(OperationURLTest, RejectsServersThatAreNotAbsoluteURLs) {
  struct Case {
    const char* name;
    std::string server;
    std::string want;
  };
  // "/" is what an empty server becomes once the slash is appended. "localhost:3721/" complains
  // about the host because the part before the colon reads as a scheme. The rejected URL is quoted
  // unchanged, even with a line break in it.
  const Case kCases[] = {
      {"empty", "/", "parse \"/\": missing protocol scheme"},
      {"no scheme", "localhost:3721/", "parse \"localhost:3721/\": missing host"},
      {"relative", "backup/", "parse \"backup/\": missing protocol scheme"},
      {"blank", "http://h 1/", "parse \"http://h 1/\": invalid character in URL"},
      {"control", "http://h/\n", "parse \"http://h/\n\": invalid character in URL"},
      {"no host", "http:///x/", "parse \"http:///x/\": missing host"},
      {"bad scheme", "ht_p://h/", "parse \"ht_p://h/\": invalid protocol scheme"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto url = OperationURL(c.server, "/backup");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.want);
  }
}

}  // namespace
}  // namespace halvo::apiclient
