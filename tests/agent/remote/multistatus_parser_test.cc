/*
 * Feeds PROPFIND answers to the streaming parser and compares what its visitor receives, flattened
 * to one string per response, with expected lists. The table tests go through Parse, which cuts a
 * document into pieces, feeds them in order, then calls Finish and returns the first failure of
 * either. Running a document both whole and cut small exercises the state that must survive from
 * one Feed to the next. The closing tests cover the two free helpers, for hrefs and for HTTP
 * dates.
 */
#include "agent/remote/multistatus_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::remote {
namespace {

// "href|c|size|time" per response: c for a collection, "-" for absent.
std::string Describe(const DavEntry& e) {
  // Presence decides, not value: a size of 0 prints as "0" and only a missing one as "-". An entry
  // not marked as a collection prints "f", even if the server sent no resource type at all.
  return e.href + "|" + (e.collection ? "c" : "f") + "|" + (e.size ? std::to_string(*e.size) : "-") + "|" +
         (e.lastModified ? std::to_string(*e.lastModified) : "-");
}

// Parses `doc` fed in pieces of `piece` bytes (0: whole).
Result<std::vector<std::string>> Parse(const std::string& doc, size_t piece) {
  std::vector<std::string> got;
  MultistatusParser parser([&](DavEntry& e) -> Result<void> {
    got.push_back(Describe(e));
    return Ok();
  });
  // A step of 0 would never advance the loop. An empty document leaves it at 0, but then the loop
  // is not entered.
  if (piece == 0) piece = doc.size();
  for (size_t off = 0; off < doc.size(); off += piece) {
    // substr shortens the last piece: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1.
    if (auto r = parser.Feed(std::string_view(doc).substr(off, piece)); !r) return r.error();
  }
  // A document that breaks off gives no error while it is fed, since more could follow; Finish is
  // the call that reports it. The entries gathered until then are dropped with the error.
  if (auto r = parser.Finish(); !r) return r.error();
  return got;
}

// As nginx answers: the DAV prefix, a collection, then a file.
const char* kNginxStyle =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:multistatus xmlns:D=\"DAV:\">\n"
    "<D:response>\n<D:href>/Backups/c1/</D:href>\n<D:propstat>\n<D:prop>\n"
    "<D:resourcetype><D:collection/></D:resourcetype>\n"
    "<D:getlastmodified>Fri, 01 Jan 2027 10:00:00 GMT</D:getlastmodified>\n"
    "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n"
    "<D:response>\n<D:href>/Backups/c1/a%20b.txt</D:href>\n<D:propstat>\n<D:prop>\n"
    "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>\n"
    "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>\n"
    "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n"
    "</D:multistatus>\n";

TEST(MultistatusParserTest, GivesEachResponseWhereverTheAnswerIsCut) {
  // The href stays percent-encoded (%20 is kept), as decoding is left to HrefPath. The times are
  // seconds since 1970 in UTC.
  const std::vector<std::string> want = {"/Backups/c1/|c|-|1798797600", "/Backups/c1/a%20b.txt|f|12|784111777"};
  // With pieces of 1 byte, each tag and text longer than that is split between calls; with 64, one
  // piece can hold several whole tags.
  for (size_t piece : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE(piece);
    auto got = Parse(kNginxStyle, piece);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(MultistatusParserTest, ReadsWhatServersWriteDifferently) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> want;
  };
  // In the propstat case the values come before their status, so they cannot count until it is
  // known: 9 and the collection mark fall with the 404, 3 stays with the 200. A propstat without
  // any status counts as a success, as "/y" shows. In the entity case, &#233; becomes the two
  // UTF-8 bytes C3 A9.
  const Case cases[] = {
      {"a default namespace, no prefix",
       "<multistatus xmlns=\"DAV:\"><response><href>/x</href><propstat><prop><getcontentlength>5</getcontentlength>"
       "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>",
       {"/x|f|5|-"}},
      {"another prefix and attributes on the tags",
       "<d:multistatus xmlns:d='DAV:'><d:response xmlns:z=\"x\"><d:href>/y</d:href><d:propstat><d:prop>"
       "<d:resourcetype><d:collection /></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>",
       {"/y|c|-|-"}},
      {"entities, a character reference and CDATA in hrefs",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a&amp;b&#x20;c&#233;</D:href></D:response>"
       "<D:response><D:href><![CDATA[/<raw>]]></D:href></D:response></D:multistatus>",
       {"/a&b c\xC3\xA9|f|-|-", "/<raw>|f|-|-"}},
      {"a propstat that is not a success gives nothing",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/z</D:href>"
       "<D:propstat><D:prop><D:getcontentlength>9</D:getcontentlength><D:resourcetype><D:collection/></D:resourcetype>"
       "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
       "<D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop>"
       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>",
       {"/z|f|3|-"}},
      {"comments, and a length that is not a number",
       "<!-- a > comment --><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/n</D:href><D:propstat><D:prop>"
       "<D:getcontentlength>-4</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>",
       {"/n|f|-|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {0, 1}) {
      auto got = Parse(c.doc, piece);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MultistatusParserTest, RefusesWhatIsNoListing) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  // The first two cases differ in where the text stops: after a complete tag with the response
  // still open, or within a tag. The last one also never closes its tag, yet it gets the length
  // error, so the limit strikes before Finish can complain of the end.
  const Case cases[] = {
      {"it ends inside a response", "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x</D:href>",
       "PROPFIND answer: it ends inside a response"},
      {"it ends inside a tag", "<D:multistatus xmlns:D=\"DAV:\"><D:resp", "PROPFIND answer: it ends inside a token"},
      {"a response in a response", "<D:response><D:response>", "PROPFIND answer: a response inside a response"},
      {"an unknown entity", "<D:response><D:href>/&nbsp;</D:href></D:response>",
       "PROPFIND answer: an unknown entity \"nbsp\""},
      {"a tag without end", "<D:response><D:href " + std::string(MultistatusParser::kMaxToken + 10, 'x'),
       "PROPFIND answer: a token longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.doc, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(MultistatusParserTest, AnErrorOfTheVisitEndsTheParse) {
  int seen = 0;
  MultistatusParser parser([&](DavEntry&) -> Result<void> {
    ++seen;
    return Error("enough");
  });
  // Both responses are in this one call, so a count of 1 shows that the second is not visited once
  // the first visit has failed.
  auto r = parser.Feed(kNginxStyle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enough");
  EXPECT_EQ(seen, 1);
}

TEST(HrefPathTest, DecodesThePathOfAnyHref) {
  struct Case {
    const char* href;
    const char* want;
  };
  // Scheme, host and port are dropped, a URL without a path gives "/", and the query is cut off.
  // Decoding runs once: "%25" ends as a plain "%".
  const Case cases[] = {
      {"/a%20b/%C3%A9", "/a b/\xC3\xA9"},
      {"http://127.0.0.1:8080/Backups/x.txt", "/Backups/x.txt"},
      {"https://host", "/"},
      {"/q?x=1", "/q"},
      {"/50%25", "/50%"},
  };
  for (const auto& c : cases) {
    auto got = HrefPath(c.href);
    ASSERT_TRUE(got) << c.href;
    EXPECT_EQ(*got, c.want) << c.href;
  }
  // An escape that is cut short or not hexadecimal fails the whole href instead of being kept as
  // literal text.
  EXPECT_FALSE(HrefPath("/bad%2"));
  EXPECT_FALSE(HrefPath("/bad%zz"));
}

TEST(ParseHttpDateTest, ReadsRfc1123DatesOnly) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Zero is a valid time, distinct from the nullopt of an unreadable date.
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(ParseHttpDate("1994-11-06T08:49:37Z"), std::nullopt);
  EXPECT_EQ(ParseHttpDate(""), std::nullopt);
}

}  // namespace
}  // namespace halvo::remote
