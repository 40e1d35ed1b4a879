// The reader against a real nginx (its DAV modules), and against servers
// that answer what no honest server does.
#include "agent/remote/webdav_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/remote/nginx_dav_server.h"
#include "loopback/raw_peers.h"

namespace halvo::remote {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, since ofstream creates none. The stream is a temporary, closed
// at the end of the statement, so the content is on disk before a request asks for it.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Relative path -> "size" of every file the walk gives.
Result<std::map<std::string, int64_t>> Listing(const WebDavReader& reader, const std::string& root) {
  std::map<std::string, int64_t> out;
  auto walked = reader.Walk(Context::Background(), root, [&](const RemoteFile& f) -> Result<void> {
    out[f.path] = f.size;
    // The visitor's error ends the walk and comes back as Walk's own, so a listing succeeds only
    // if every file has a modification time.
    if (!f.lastModified) return Error("no time for " + f.path);
    return Ok();
  });
  if (!walked) return walked.error();
  return out;
}

// Gives each test its own nginx, and skips the tests where nginx cannot be run.
class NginxReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets a null
    // nginx_.
    if (auto missing = testing::NginxDavServer::MissingReason()) GTEST_SKIP() << *missing;
    nginx_ = std::make_unique<testing::NginxDavServer>();
    ASSERT_EQ(nginx_->StartError(), "");
  }
  std::unique_ptr<testing::NginxDavServer> nginx_;
};

// Files are written straight into nginx's data folder and read back over HTTP. Paths come out
// relative to the walked root, and comparing the whole map catches extra entries as well as lost
// ones.
TEST_F(NginxReaderTest, WalksEveryFileBelowTheRootAndReadsItsContent) {
  const std::string root = nginx_->DataRoot() + "/Backups/c1";
  Write(root + "/top.txt", "top");
  // The name holds characters with a meaning in URLs (blank, %, #) and a literal "&amp;", which
  // XML escapes again. Decoding once too often would turn it into "&".
  Write(root + "/a b/50% #1 &amp;.txt", "marks");
  Write(root + "/\xC3\x9Cn\xC3\xAF/deep/er/leaf.bin", std::string(70000, 'x'));
  Write(root + "/empty", "");
  // A folder without files must leave no trace in the listing, and c2 beside the root must stay
  // out of it.
  fs::create_directories(root + "/no files here");
  Write(nginx_->DataRoot() + "/Backups/c2/other.txt", "not below the root");

  WebDavReader reader(nginx_->URL());
  auto listed = Listing(reader, "/Backups/c1");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::map<std::string, int64_t>{{"top.txt", 3},
                                                     {"a b/50% #1 &amp;.txt", 5},
                                                     {"\xC3\x9Cn\xC3\xAF/deep/er/leaf.bin", 70000},
                                                     {"empty", 0}}));

  std::string got;
  // Content is handed over in pieces, so they are appended rather than assigned.
  auto read = reader.Read(Context::Background(), "/Backups/c1", "a b/50% #1 &amp;.txt", [&](std::string_view piece) {
    got.append(piece);
    return Ok();
  });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(got, "marks");
  EXPECT_TRUE(read->has_value()) << "nginx sends Last-Modified";
}

// Checks the error's kind, which callers can act on, for both the walk and the read.
TEST_F(NginxReaderTest, AMissingRootOrFileIsNotFound) {
  WebDavReader reader(nginx_->URL());
  auto walked = reader.Walk(Context::Background(), "/nothing/here", [](const RemoteFile&) { return Ok(); });
  ASSERT_FALSE(walked);
  EXPECT_TRUE(walked.error().Is(Error::Kind::kNotFound)) << walked.error().text();
  auto read = reader.Read(Context::Background(), "/nothing", "x", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(Error::Kind::kNotFound)) << read.error().text();
}

// Wraps the entries in a complete 207 answer. Content-Length is counted from the finished body, so
// the client gets all of the XML however many entries are passed in.
std::string Multistatus(const std::string& responses) {
  std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One file entry as a server would list it, with a size but no modification time. Listing
// therefore refuses such a file, while a visitor of the test's own can take it.
std::string File(const std::string& href, int size) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(size) +
         "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// The collection element inside resourcetype is what marks an entry as a folder.
std::string Collection(const std::string& href) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Only direct members of the listed folder may appear in its listing. Otherwise a server could
// steer a restored path out of its place.
TEST(HostileReaderTest, NamesOutsideTheListedCollectionEndTheWalk) {
  struct Case {
    const char* name;
    std::string href;
  };
  // The encoded cases show that names are judged after decoding: %2E%2E is ".." and %2F is a
  // slash. "/copy-other" begins with "/copy" too, so comparing bare prefixes would let it through.
  const Case cases[] = {
      {"a parent step", "/copy/../../etc/passwd"},
      {"a parent step, encoded", "/copy/%2E%2E"},
      {"another folder", "/elsewhere/x.txt"},
      {"a folder whose name begins like the root", "/copy-other/x.txt"},
      {"a slash inside a name", "/copy/a%2Fb"},
      {"a deeper path", "/copy/a/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good file comes before the bad one on purpose: an empty visited list then proves that
    // the whole listing is checked before the visitor sees anything.
    testing::CannedServer server(Multistatus(Collection("/copy/") + File("/copy/fine.txt", 1) + File(c.href, 5)));
    WebDavReader reader(server.URL());
    std::vector<std::string> visited;
    auto walked = reader.Walk(Context::Background(), "/copy", [&](const RemoteFile& f) -> Result<void> {
      visited.push_back(f.path);
      return Ok();
    });
    ASSERT_FALSE(walked);
    EXPECT_NE(walked.error().text().find("which is not a member of \"/copy\""), std::string::npos)
        << walked.error().text();
    EXPECT_TRUE(visited.empty()) << "a listing that fails hands on none of its files";
  }
}

// An href may be a full URL instead of a path; the file must still come out as "x.txt", relative
// to the root.
TEST(HostileReaderTest, AnAbsoluteHrefOfTheSameServerIsAMember) {
  testing::CannedServer server(Multistatus(Collection("http://127.0.0.1:1/copy/") + File("http://127.0.0.1:1/copy/x.txt", 4)));
  WebDavReader reader(server.URL());
  auto listed = Listing(reader, "/copy");
  // This failure comes from Listing's demand for a time, not from the href. The second walk, whose
  // visitor asks for none, shows that the entry itself is accepted.
  ASSERT_FALSE(listed) << "no time sent";
  std::vector<std::string> visited;
  auto walked = reader.Walk(Context::Background(), "/copy", [&](const RemoteFile& f) -> Result<void> {
    visited.push_back(f.path + ":" + std::to_string(f.size));
    return Ok();
  });
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_EQ(visited, std::vector<std::string>{"x.txt:4"});
}

// 200 is a success in HTTP, but a listing needs 207; taking it for an empty folder would hide the
// files.
TEST(HostileReaderTest, AnAnswerThatIsNoMultistatusFails) {
  testing::CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  WebDavReader reader(server.URL());
  auto walked = reader.Walk(Context::Background(), "/copy", [](const RemoteFile&) { return Ok(); });
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().text().find(": 200 OK"), std::string::npos) << walked.error().text();
}

TEST(HostileReaderTest, ACancelledWalkEndsWithTheContextsError) {
  testing::HangingServer server;
  WebDavReader reader(server.URL());
  Context ctx = Context::Background().WithCancel();
  // Cancels only after the request has reached the server, so the walk is caught waiting for its
  // answer. Declared after ctx and server, the thread is joined before they are destroyed.
  std::jthread cancel([&] {
    server.WaitForRequests(1, std::chrono::seconds(10));
    ctx.Cancel();
  });
  auto walked = reader.Walk(ctx, "/copy", [](const RemoteFile&) { return Ok(); });
  ASSERT_FALSE(walked);
  EXPECT_TRUE(walked.error().Is(Error::Kind::kCanceled)) << walked.error().text();
}

}  // namespace
}  // namespace halvo::remote
