// The WebDAV endpoint: what a WebDAV client needs around an upload, uploads
// that are stored exactly or not at all, refusal of paths that leave the
// storage tree, and the fault knobs.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/context.h"
#include "device_path.h"
#include "sim_fixture.h"

namespace halvo::device_sim::testing {
namespace {

namespace fs = std::filesystem;

// Drives the WebDAV endpoint over real loopback connections and checks each outcome twice: by the
// status the client sees and by what is on disk below the storage folder. Every test begins with a
// simulator on default options. A test that needs a knob calls StartSim again, which puts a new
// simulator on the same state folder in place of the first; helpers ask the current one for its
// port at each request. Raw sockets are used where a request must break off, pause or be
// malformed.
class WebDavTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }

  // Everything below the storage root, for "nothing was written" checks.
  std::vector<std::string> StorageListing() const {
    std::vector<std::string> out;
    // The iterator does not descend into linked folders, so a link shows up as one entry without
    // its target's content. Leftover upload temporaries are listed too.
    for (const auto& e : fs::recursive_directory_iterator(state_.path() + "/storage")) {
      out.push_back(e.path().lexically_relative(state_.path() + "/storage").string());
    }
    // Directory order is unspecified, so sorting makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string Binary(size_t n) {
  std::string s;
  // Each block of 256 bytes holds every byte value once, including NUL, CR and LF. The i / 256
  // term shifts each block: byte 0 is 0 and byte 256 is (7936 + 1) % 256 = 1, so a lost or swapped
  // block changes the content.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 31 + i / 256) % 256);
  return s;
}

TEST_F(WebDavTest, PutIntoAMissingFolderIsAConflictUntilMkcolMadeIt) {
  // The status sequence matters to clients: 409 means "create the parent first", 201 a new entry,
  // 204 a replaced one, and 405 a target that is already a collection.
  EXPECT_EQ(StatusOf(Dav("PUT", "/a/b/f.txt", "x")), 409);
  EXPECT_EQ(StatusOf(Dav("MKCOL", "/a/b")), 409) << "MKCOL needs its parent too";
  EXPECT_EQ(StatusOf(Dav("MKCOL", "/a")), 201);
  EXPECT_EQ(StatusOf(Dav("MKCOL", "/a/b")), 201);
  EXPECT_EQ(StatusOf(Dav("MKCOL", "/a/b")), 405) << "exists already";
  EXPECT_EQ(StatusOf(Dav("PUT", "/a/b/f.txt", "first")), 201);
  EXPECT_EQ(StatusOf(Dav("PUT", "/a/b/f.txt", "second")), 204) << "a replacement";
  EXPECT_EQ(ReadFile(StoragePath("/a/b/f.txt")), "second");
  EXPECT_EQ(StatusOf(Dav("PUT", "/a/b", "x")), 405) << "a collection is no file";
}

TEST_F(WebDavTest, AutocreateMakesMissingFolders) {
  StartSim([](Options& o) { o.webdavAutocreate = true; });
  EXPECT_EQ(StatusOf(Dav("PUT", "/x/y/z.txt", "zz")), 201);
  EXPECT_EQ(ReadFile(StoragePath("/x/y/z.txt")), "zz");
}

TEST_F(WebDavTest, AutocreateNeitherFollowsLinksNorReplacesOneLeadingOutside) {
  StartSim([](Options& o) { o.webdavAutocreate = true; });
  // The folder lies beside the storage root but inside the test's state folder, so a write that
  // escaped through a link would be visible here.
  fs::create_directories(state_.path() + "/outside");
  fs::create_directories(StoragePath("/in"));
  fs::create_symlink(state_.path() + "/outside", StoragePath("/in/link"));
  fs::create_symlink(state_.path() + "/outside", StoragePath("/in/file-link"));
  EXPECT_EQ(StatusOf(Dav("PUT", "/in/link/new/f.txt", "x")), 403) << "a link on the way to missing folders";
  EXPECT_EQ(StatusOf(Dav("PUT", "/in/link/f.txt", "x")), 403) << "a link as the target's folder";
  EXPECT_EQ(StatusOf(Dav("PUT", "/in/file-link", "x")), 403) << "a link to outside as the target";
  EXPECT_TRUE(fs::is_empty(state_.path() + "/outside"));
  EXPECT_TRUE(fs::is_symlink(StoragePath("/in/file-link")));
  // The target is relative and does not exist, yet it would resolve to /in/sibling inside the
  // tree. The upload replaces the link itself, which is why the answer is 204 and not 201.
  fs::create_symlink("sibling", StoragePath("/in/inner-link"));
  EXPECT_EQ(StatusOf(Dav("PUT", "/in/inner-link", "inside")), 204) << "a link inside the tree is replaced";
  EXPECT_FALSE(fs::is_symlink(StoragePath("/in/inner-link")));
  EXPECT_EQ(ReadFile(StoragePath("/in/inner-link")), "inside");
}

TEST_F(WebDavTest, StoresBinaryBytesExactlyWithEitherFraming) {
  // 3145745 bytes are no multiple of the chunk size used below: 31 chunks of 100000 bytes are
  // followed by one of 45745.
  const std::string content = Binary(3 * 1024 * 1024 + 17);
  ASSERT_EQ(StatusOf(Dav("PUT", "/plain.bin", content)), 201);
  EXPECT_EQ(ReadFile(StoragePath("/plain.bin")), content);

  RawSocket s(sim_->ports().webdav);
  std::string chunked = "PUT /chunked.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < content.size(); off += 100000) {
    std::string part = content.substr(off, 100000);
    char size[32];
    // Chunk sizes are hexadecimal, so a full chunk starts with "186a0;ext=1". The extension has to
    // be skipped and must not end up in the file.
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  // The zero chunk ends the body, then come a trailer field and the empty line that closes the
  // request. The trailer must not be stored either.
  s.Send(chunked + "0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(StatusOf(s.ReadToEnd()), 201);
  EXPECT_EQ(ReadFile(StoragePath("/chunked.bin")), content);
}

// Read callback for libcurl. The user pointer is a pair of the content and the offset already
// sent; each call copies what fits and moves the offset, and returns 0 once the content is used
// up.
size_t ReadFrom(char* out, size_t size, size_t n, void* user) {
  auto* src = static_cast<std::pair<std::string, size_t>*>(user);
  size_t take = std::min(size * n, src->first.size() - src->second);
  std::memcpy(out, src->first.data() + src->second, take);
  src->second += take;
  return take;
}

TEST_F(WebDavTest, LibcurlUploadsWithExpectContinueAndConnectionReuse) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // One handle serves all three uploads, which lets libcurl keep the connection. The bodies exceed
  // the size at which it sends Expect: 100-continue by itself, and each is one byte longer than
  // the one before.
  for (int i = 0; i < 3; ++i) {
    std::pair<std::string, size_t> src{Binary(2 * 1024 * 1024 + i), 0};
    std::string url = "http://127.0.0.1:" + std::to_string(sim_->ports().webdav) + "/f" + std::to_string(i) + ".bin";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadFrom);
    curl_easy_setopt(curl, CURLOPT_READDATA, &src);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(src.first.size()));
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 201);
    EXPECT_EQ(ReadFile(StoragePath("/f" + std::to_string(i) + ".bin")), src.first);
  }
  // libcurl reports the new connections made for the last transfer only. Starting from -1 keeps a
  // failed query from looking like reuse.
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0) << "the last upload reused the connection";
  curl_easy_cleanup(curl);
}

TEST_F(WebDavTest, PutThatEndsEarlyLeavesNoFile) {
  // An earlier file is needed to show that a replacement cut short leaves the old content in
  // place.
  ASSERT_EQ(StatusOf(Dav("PUT", "/kept.txt", "old content")), 201);
  struct Case {
    const char* name;
    const char* target;
    std::string request;
  };
  const Case kCases[] = {
      {"length not reached", "/new.bin", "PUT /new.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + Binary(5000)},
      {"chunk cut off", "/new.bin", "PUT /new.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nabc"},
      {"no last chunk", "/new.bin", "PUT /new.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"replacement cut off", "/kept.txt", "PUT /kept.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nnew"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawSocket s(sim_->ports().webdav);
    s.Send(c.request);
    // Closing only the sending side tells the server the body has ended, while its answer can
    // still be read.
    s.ShutdownWrite();
    // The server answers (or closes) only after it dropped the temporary.
    std::string answer = s.ReadToEnd();
    // A connection closed without an answer gives status 0, which passes here as well; only a
    // success status is wrong.
    EXPECT_NE(StatusOf(answer) / 100, 2) << answer;
    // The full listing also catches an upload temporary left behind, which a check of the target
    // alone would miss.
    EXPECT_EQ(StorageListing(), (std::vector<std::string>{"kept.txt"}));
    EXPECT_EQ(ReadFile(StoragePath("/kept.txt")), "old content");
  }
}

TEST_F(WebDavTest, PathsThatCouldLeaveTheTreeAreRefusedByEveryMethod) {
  fs::create_directories(state_.path() + "/outside");
  fs::create_symlink(state_.path() + "/outside", StoragePath("/link"));
  struct Case {
    const char* name;
    const char* target;
    int want;
  };
  // Targets that are malformed or contain dot segments get 400, also when escaped:
  // "/a%2F..%2F..%2Fx" decodes to "/a/../../x". Well-formed paths that cross a link or use a
  // reserved name get 403.
  const Case kCases[] = {
      {"dot dot", "/../x", 400},
      {"inner dot dot", "/a/../../x", 400},
      {"escaped dot dot", "/%2e%2e/x", 400},
      {"escaped slashes", "/a%2F..%2F..%2Fx", 400},
      {"backslashes", "/..%5c..%5cx", 400},
      {"raw backslash", "/..\\x", 400},
      {"NUL", "/a%00b", 400},
      {"bad escape", "/a%zzb", 400},
      {"dot", "/./x", 400},
      {"not a path", "x", 400},
      {"through a link", "/link/x", 403},
      {"reserved name", "/.halvo-upload-abc", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"PUT", "MKCOL", "GET", "DELETE", "PROPFIND"}) {
      EXPECT_EQ(StatusOf(Dav(method, c.target, std::string(method) == "PUT" ? "data" : "")), c.want) << method;
    }
  }
  EXPECT_TRUE(fs::is_empty(state_.path() + "/outside"));
  // This is where "/../x" would land if it were resolved against the storage root.
  EXPECT_FALSE(fs::exists(state_.path() + "/x"));
  // The link is still there, so the refused DELETE requests removed nothing, and no folder came
  // from MKCOL.
  EXPECT_EQ(StorageListing(), (std::vector<std::string>{"link"}));
}

TEST_F(WebDavTest, OptionsAndPropfindAnswerWhatAClientNeeds) {
  std::string options = Dav("OPTIONS", "/");
  EXPECT_EQ(StatusOf(options), 200);
  EXPECT_NE(options.find("\r\nDAV: 1\r\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\r\nAllow: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND\r\n"), std::string::npos);

  ASSERT_EQ(DavPutMakingParents("/d/f.txt", "12345"), 201);
  std::string dir = Dav("PROPFIND", "/d", "", "Depth: 0\r\n");
  EXPECT_EQ(StatusOf(dir), 207) << dir;
  EXPECT_NE(dir.find("Content-Type: application/xml"), std::string::npos);
  // The request named "/d", but a collection is reported with a closing slash.
  EXPECT_NE(dir.find("<D:href>/d/</D:href>"), std::string::npos) << dir;
  EXPECT_NE(dir.find("<D:collection/>"), std::string::npos);
  EXPECT_EQ(dir.find("f.txt"), std::string::npos) << "depth 0 lists no children";

  std::string children = Dav("PROPFIND", "/d", "", "Depth: 1\r\n");
  EXPECT_NE(children.find("<D:href>/d/f.txt</D:href>"), std::string::npos) << children;
  EXPECT_NE(children.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);

  EXPECT_EQ(StatusOf(Dav("PROPFIND", "/missing", "", "Depth: 0\r\n")), 404);
  std::string get = Dav("GET", "/d/f.txt");
  EXPECT_EQ(StatusOf(get), 200);
  EXPECT_EQ(BodyOf(get), "12345");
  std::string head = Dav("HEAD", "/d/f.txt");
  EXPECT_EQ(StatusOf(head), 200);
  // HEAD announces the length GET would send, so a reader must not wait for five bytes to follow.
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "") << "HEAD carries no body";
  EXPECT_EQ(BodyOf(Dav("HEAD", "/d/none")), "");
  // Deleting a collection takes its content along: /d still holds f.txt at this point.
  EXPECT_EQ(StatusOf(Dav("DELETE", "/d")), 204);
  EXPECT_FALSE(fs::exists(StoragePath("/d")));
}

TEST_F(WebDavTest, OneConnectionServesRequestsAfterARefusedPut) {
  RawSocket s(sim_->ports().webdav);
  // The five body bytes arrive although the PUT is refused. The server has to consume them, or the
  // next request on this connection would begin with "helloMKCOL".
  s.Send("PUT /missing/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(StatusOf(s.ReadResponse()), 409);
  s.Send("MKCOL /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(s.ReadResponse()), 201);
  s.Send("PUT /missing/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(StatusOf(s.ReadResponse()), 201);
  EXPECT_EQ(ReadFile(StoragePath("/missing/f.txt")), "hello");
}

TEST_F(WebDavTest, RefusedPutThatExpectsContinueIsAnsweredBeforeItsBody) {
  RawSocket s(sim_->ports().webdav);
  // The body is held back on purpose: the refusal has to come from the head alone, without waiting
  // for five bytes that are never sent.
  s.Send("PUT /nofolder/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string answer = s.ReadResponse();
  EXPECT_EQ(StatusOf(answer), 409) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "the withheld body ends the connection";

  RawSocket accepted(sim_->ports().webdav);
  accepted.Send("PUT /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Only the head of the interim answer is awaited here. The server sends no final status until it
  // has the body.
  EXPECT_EQ(StatusOf(accepted.ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; })), 100);
  accepted.Send("hello");
  // The socket keeps what it received, so this text still starts with the 100 answer; waiting for
  // "201 Created" makes sure the file is in place before it is read.
  accepted.ReadUntil([](const std::string& r) { return r.find("201 Created") != std::string::npos; });
  EXPECT_EQ(ReadFile(StoragePath("/f.txt")), "hello");
}

TEST_F(WebDavTest, MalformedRequestsGetAnAnswerAndTheServerStaysUp) {
  // The list covers a broken request line, bad or contradictory body lengths, an unsupported
  // coding, a bad chunk size, a wrong protocol version, a header without a colon and an overlong
  // target.
  const std::string kRequests[] = {
      "GARBAGE\r\n\r\n",
      "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "PUT /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "PUT /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /f HTTP/2.0\r\n\r\n",
      "GET /f HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
      "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request.substr(0, 60));
    RawSocket s(sim_->ports().webdav);
    s.Send(request);
    int status = StatusOf(s.ReadToEnd());
    // A connection closed without any answer counts as status 0 and fails here. The upper bound
    // lets 501 through but not 505.
    EXPECT_GE(status, 400);
    EXPECT_LT(status, 502);
  }
  EXPECT_FALSE(fs::exists(StoragePath("/f")));
  EXPECT_EQ(StatusOf(Dav("OPTIONS", "/")), 200);
}

// A slow link: the body is taken no faster than the rate, still stored
// whole; a stop ends a paced upload at once without storing it.
TEST_F(WebDavTest, UploadRateSpreadsTheBodyOverTime) {
  constexpr uint64_t kRate = 1024 * 1024;
  StartSim([](Options& o) { o.uploadBytesPerSecond = kRate; });
  // Half a second's worth of data at this rate. The check below asks for 450 ms, which leaves a
  // little room for timing, and sets no upper limit so that a slow machine does not fail it.
  const std::string content = Binary(kRate / 2);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(StatusOf(Dav("PUT", "/paced.bin", content)), 201);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
  EXPECT_EQ(ReadFile(StoragePath("/paced.bin")), content);

  RawSocket slow(sim_->ports().webdav);
  // The announced length would take 60 s at this rate and only 1 MiB of it is sent, so the upload
  // cannot finish before the stop.
  slow.Send("PUT /cut.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kRate * 60) + "\r\n\r\n" + Binary(kRate));
  // The upload is under way once its temporary exists.
  auto inFlight = [&] {
    // The target sits directly in the storage root and so does its temporary, so a flat listing is
    // enough.
    for (const auto& e : fs::directory_iterator(state_.path() + "/storage")) {
      if (IsUploadTemporary(e.path().filename().string())) return true;
    }
    return false;
  };
  Context wait = Context::Background().WithTimeout(std::chrono::seconds(20));
  while (!inFlight() && wait.SleepFor(std::chrono::milliseconds(5))) {
  }
  // The wait may also end by its time limit. Without an upload in flight, the stop below would
  // prove nothing.
  ASSERT_TRUE(inFlight());
  auto stopping = std::chrono::steady_clock::now();
  sim_->Stop();
  // Far below the 60 s the paced body would need, so a stop that waited for the upload would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_EQ(slow.ReadToEnd(), "");
  EXPECT_FALSE(fs::exists(StoragePath("/cut.bin")));
}

TEST_F(WebDavTest, FaultKnobsFailOrStallMatchingUploads) {
  StartSim([](Options& o) {
    std::string error;
    // The text has the same REGEX:STATUS form as on the command line: uploads whose path ends in
    // "big.bin" get 507.
    o.failUploads.push_back(*ParseUploadFailure(R"(big\.bin$:507)", error));
    o.stallUploads.push_back(UploadStall{"stall", std::regex("stall")});
  });
  std::string failed = Dav("PUT", "/big.bin", "data");
  EXPECT_EQ(StatusOf(failed), 507) << failed;
  EXPECT_EQ(StatusOf(Dav("PUT", "/small.bin", "data")), 201);
  EXPECT_FALSE(fs::exists(StoragePath("/big.bin")));

  RawSocket stalled(sim_->ports().webdav);
  stalled.Send("PUT /stall.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ndata");
  // Stopping before the upload has reached the stall would test an ordinary shutdown, so the log
  // line has to come first.
  ASSERT_TRUE(WaitForLog("webdav PUT /stall.bin stalled until shutdown"));
  // The server keeps serving others meanwhile.
  EXPECT_EQ(StatusOf(Dav("PUT", "/other.bin", "data")), 201);
  // The stalled connection is held until shutdown, so the stop has to precede the read, which
  // would otherwise run into its deadline.
  sim_->Stop();
  std::string answer = stalled.ReadToEnd();
  // An empty answer could also mean that the read timed out; the end-of-file flag shows that the
  // server closed the connection.
  EXPECT_TRUE(stalled.eof());
  EXPECT_EQ(answer, "") << "a stalled upload is never answered";
  EXPECT_FALSE(fs::exists(StoragePath("/stall.bin")));
}

// A dropped upload loses its connection part-way through the body and
// leaves nothing; with a fault budget per path, a second try of the same
// path gets through, which is what a retrying client meets on a flaky link.
TEST_F(WebDavTest, DropKnobCutsUploadsMidBodyAndFaultsPerPathLetRetriesThrough) {
  StartSim([](Options& o) {
    std::string error;
    o.dropUploads.push_back(UploadDrop{"cut", std::regex("cut")});
    o.failUploads.push_back(*ParseUploadFailure(R"(flaky\.bin$:503)", error));
    // With a budget of one, the first matching upload of a path meets the fault and the next one
    // to that path is served.
    o.faultsPerPath = 1;
  });
  const std::string content = Binary(1024 * 1024);
  std::string cut = Dav("PUT", "/cut.bin", content);
  EXPECT_EQ(cut, "") << "a dropped upload is never answered";
  ASSERT_TRUE(WaitForLog("webdav PUT /cut.bin dropped mid-body"));
  EXPECT_FALSE(fs::exists(StoragePath("/cut.bin")));
  // Names are checked instead of an empty listing, so a failure prints the temporary that was
  // left.
  for (const auto& entry : StorageListing()) EXPECT_FALSE(IsUploadTemporary(fs::path(entry).filename().string())) << entry;

  EXPECT_EQ(StatusOf(Dav("PUT", "/flaky.bin", "data")), 503);
  // The budget is per path: each path meets its fault once, then is served.
  EXPECT_EQ(StatusOf(Dav("PUT", "/cut.bin", content)), 201);
  EXPECT_EQ(StatusOf(Dav("PUT", "/flaky.bin", "data")), 201);
  EXPECT_EQ(ReadFile(StoragePath("/cut.bin")), content);
  // The pattern "cut" matches this path too and has already spent its fault on /cut.bin, so the
  // drop shows that the budget belongs to the path and not to the pattern. It also shows that a
  // body of one byte can be dropped.
  EXPECT_EQ(Dav("PUT", "/cut-too.bin", "x"), "") << "another path has its own budget";
}

}  // namespace
}  // namespace halvo::device_sim::testing
