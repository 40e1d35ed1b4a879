#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "agent/remote/stats_group.h"
#include "agent/remote/upload_fixture.h"
#include "support/log_capture.h"

namespace halvo::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebdavServer;

// Lets held PUTs go when a test ends early, before the pending upload's
// future waits for it: declare it after the future.
struct ReleaseOnExit {
  FakeWebdavServer& server;
  // Locals are destroyed in reverse order, so this runs before the destructor of a future declared
  // earlier. A future from std::async blocks there until its task ends, which a held PUT would
  // prevent.
  ~ReleaseOnExit() { server.HoldPuts(false); }
};

// The generator's output is fixed by the C++ standard, so one seed gives the same bytes on any run
// and a failure can be repeated. Each byte is the low eight bits of one output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(UploadTest, NestedPathWithBlanksAndNonAsciiArrivesByteIdentical) {
  server_.AddCollection("/Backup/c1/Docs/a b/Ünïcödé #1");
  // Over 1 MiB, where libcurl would otherwise wait for a 100-continue.
  const std::string content = RandomBytes(1536 * 1024, 7);
  const std::string dst = "/Backup/c1/Docs/a b/Ünïcödé #1/50% ?done.bin";
  ASSERT_EQ(Sync("in/x.bin", content, dst), "");

  EXPECT_EQ(server_.File(dst), content);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The slashes between segments stay, while "%", "#", "?", blanks and the bytes of the non-ASCII
  // letters are encoded. A literal "50%" becomes "50%25".
  EXPECT_EQ(reqs[0].target,
            "/Backup/c1/Docs/a%20b/%C3%9Cn%C3%AFc%C3%B6d%C3%A9%20%231/50%25%20%3Fdone.bin");
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_EQ(reqs[0].headers.at("content-length"), std::to_string(content.size()));
}

TEST_F(UploadTest, DestinationWithoutDirectoryGoesToTheRoot) {
  ASSERT_EQ(Sync("a.txt", "alpha", "plain.txt"), "");
  ASSERT_EQ(Sync("b.txt", "beta", "/top.txt"), "");
  EXPECT_EQ(server_.File("/plain.txt"), "alpha");
  EXPECT_EQ(server_.File("/top.txt"), "beta");
  // The root exists from the start, so neither form of the destination leads to a MKCOL.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /plain.txt", "PUT /top.txt"}));
}

// The path in the remote's URL is taken as given: MKCOLs begin at /dav/in/, not at /dav/. The
// slash at the end of the URL does not double the one that starts the destination.
TEST_F(UploadTest, PathBelowTheRemoteURLIsKeptAndNeverCreated) {
  server_.AddCollection("/dav");
  auto remote = NewRemote(ctx_, "webdav", server_.URL() + "/dav/");
  ASSERT_TRUE(remote);
  ASSERT_EQ(ErrorText(remote->SyncFile(ctx_, local_.WriteFile("f", "f"), "/in/f")), "");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /dav/in/f", "MKCOL /dav/in/", "PUT /dav/in/f"}));
  EXPECT_EQ(server_.File("/dav/in/f"), "f");
}

TEST_F(UploadTest, MissingParentsAreCreatedParentsFirstOnlyAfterTheServerRefuses) {
  // 409 as the standard says, 404 from some servers, 500 from nginx.
  for (int refusal : {409, 404, 500}) {
    SCOPED_TRACE(refusal);
    // A new server for each status starts with no folders and no recorded requests, so the
    // expected list is the same in all three passes. The first file takes five requests, the
    // second one.
    testing::FakeWebdavServer server;
    server.SetMissingParentStatus(refusal);
    auto remote = NewRemote(ctx_, "webdav", server.URL());
    ASSERT_TRUE(remote);
    ASSERT_EQ(ErrorText(remote->SyncFile(ctx_, local_.WriteFile("f.txt", "one"), "/x/y z/w/f.txt")), "");
    // A second file in the same folder needs no collection work.
    ASSERT_EQ(ErrorText(remote->SyncFile(ctx_, local_.WriteFile("g.txt", "two"), "/x/y z/w/g.txt")), "");
    std::vector<std::string> seen;
    for (const auto& r : server.Requests()) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT /x/y%20z/w/f.txt", "MKCOL /x/", "MKCOL /x/y%20z/",
                                              "MKCOL /x/y%20z/w/", "PUT /x/y%20z/w/f.txt", "PUT /x/y%20z/w/g.txt"}));
    EXPECT_EQ(server.File("/x/y z/w/f.txt"), "one");
    EXPECT_EQ(server.File("/x/y z/w/g.txt"), "two");
  }
}

TEST_F(UploadTest, ThePositionToldStartsAgainWithEachPutAndEndsAtTheFilesSize) {
  // The first PUT into a missing folder is refused; the one after the MKCOL
  // sends the file from its first byte again.
  const std::string content(1 << 20, 'p');
  std::vector<int64_t> positions;
  ASSERT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("big.bin", content), "/new/big.bin",
                                       [&](int64_t position) { positions.push_back(position); })),
            "");
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back(), static_cast<int64_t>(content.size()));
  size_t restarts = 0;
  for (size_t i = 1; i < positions.size(); ++i) restarts += positions[i] < positions[i - 1];
  // A refused PUT that sent nothing before its answer starts nothing over.
  EXPECT_LE(restarts, 1u);
  for (int64_t p : positions) EXPECT_LE(p, static_cast<int64_t>(content.size()));
  EXPECT_EQ(server_.File("/new/big.bin"), content);
}

// After a refusal, parents not yet known are tried from the top down. The MKCOL of /Backup/c1/
// gets 405, as the folder exists, and that counts as success. The second file needs a MKCOL for
// /Backup/c1/a/b/ alone.
TEST_F(UploadTest, KnownParentsAreSkippedAndExistingOnesAreFine) {
  server_.AddCollection("/Backup/c1");
  ASSERT_EQ(Sync("f.txt", "1", "/Backup/c1/a/f.txt"), "");
  // /Backup/c1/a is known now, so only the new folder below it is made.
  ASSERT_EQ(Sync("g.txt", "2", "/Backup/c1/a/b/g.txt"), "");
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "PUT /Backup/c1/a/f.txt", "MKCOL /Backup/", "MKCOL /Backup/c1/", "MKCOL /Backup/c1/a/",
                            "PUT /Backup/c1/a/f.txt", "PUT /Backup/c1/a/b/g.txt", "MKCOL /Backup/c1/a/b/",
                            "PUT /Backup/c1/a/b/g.txt"}));
  EXPECT_EQ(server_.File("/Backup/c1/a/b/g.txt"), "2");
}

TEST_F(UploadTest, A500WithEveryParentInPlaceIsAServerError) {
  server_.AddCollection("/a");
  // The hook answers 500 to any PUT and lets the MKCOL through, which then finds /a in place.
  // Three attempts make the five requests: PUT, MKCOL and PUT in the first, then one PUT in each
  // of the other two.
  server_.SetFault([](const FakeWebdavServer::Request& r) { return r.method == "PUT" ? 500 : 0; });
  EXPECT_EQ(Sync("f.txt", "x", "/a/f.txt"), "PUT " + server_.URL() + "/a/f.txt: 500 Internal Server Error");
  // The first PUT went out not knowing whether the parent exists, so a
  // parent found in place may have just been made by another upload: it
  // goes again. Once the parent is known, a 500 is the server's error, and
  // the later attempts are a PUT each.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"PUT /a/f.txt", "MKCOL /a/", "PUT /a/f.txt", "PUT /a/f.txt", "PUT /a/f.txt"}));
}

// Another upload creates the missing folder just after this one's PUT was
// refused: its MKCOL finds the folder there, and the PUT goes again at once,
// in the same attempt, rather than as a server error retried after a pause.
TEST_F(UploadTest, ParentCreatedMeanwhileByAnotherUploadIsUsedAtOnce) {
  std::atomic<int> puts{0};
  server_.SetFault([&](const FakeWebdavServer::Request& r) {
    // The counter moves on PUTs alone, since || stops at the first true operand. The first PUT
    // creates /n and is refused; later requests go to the server's normal handling.
    if (r.method != "PUT" || puts++ > 0) return 0;
    server_.AddCollection("/n");
    return 500;
  });
  testing::LogCapture log;
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("f.txt", "x"), "/n/f.txt")), "");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /n/f.txt", "MKCOL /n/", "PUT /n/f.txt"}));
  EXPECT_EQ(log.All(), "");
  EXPECT_EQ(server_.File("/n/f.txt"), "x");
}

// A refused MKCOL ends the upload: the error names the collection's URL instead of the file's, and
// neither the MKCOL nor the PUT is tried again.
TEST_F(UploadTest, ParentCreationFailureIsReported) {
  server_.SetFault([](const FakeWebdavServer::Request& r) { return r.method == "MKCOL" ? 403 : 0; });
  EXPECT_EQ(Sync("f.txt", "x", "/d/f.txt"), "MKCOL " + server_.URL() + "/d/: 403 Forbidden");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /d/f.txt", "MKCOL /d/"}));
}

TEST_F(UploadTest, ServerErrorsAreRetriedOnlyWhenTransient) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // one per PUT; 0: let the server store it
    int wantPuts;
    std::string wantError;  // after the URL; "" for success
  };
  // Four answers of 500 are on offer and three are used, which shows the limit of three attempts.
  // 507 and 403 end at the first PUT although more answers are listed. In the fourth case 503 and
  // 502 are used up and the 0 lets the server store the file.
  const Case kCases[] = {
      {"507 is final", {507, 507, 507}, 1, "507 Insufficient Storage"},
      {"403 is final", {403, 403, 403}, 1, "403 Forbidden"},
      {"500 retried then reported", {500, 500, 500, 500}, 3, "500 Internal Server Error"},
      {"503 passes on the third attempt", {503, 502, 0}, 3, ""},
      {"a dropped connection is retried", {FakeWebdavServer::kDrop, 0}, 2, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeWebdavServer server;
    std::atomic<size_t> puts{0};
    server.SetFault([&](const FakeWebdavServer::Request& r) {
      if (r.method != "PUT") return 0;
      // The n-th PUT takes the n-th answer; past the end of the list the server handles the
      // request itself.
      size_t n = puts++;
      return n < c.answers.size() ? c.answers[n] : 0;
    });
    auto remote = NewRemote(ctx_, "webdav", server.URL());
    ASSERT_TRUE(remote);
    // The file goes to the root, so there is no parent to create and a 500 counts as a server
    // error from the first PUT on.
    std::string got = ErrorText(remote->SyncFile(ctx_, local_.WriteFile("f.txt", "data"), "f.txt"));
    EXPECT_EQ(got, c.wantError.empty() ? "" : "PUT " + server.URL() + "/f.txt: " + c.wantError);
    EXPECT_EQ(puts.load(), static_cast<size_t>(c.wantPuts));
    // The file must be on the server exactly in the cases that expect success.
    EXPECT_EQ(server.File("/f.txt").has_value(), c.wantError.empty());
  }
}

TEST_F(UploadTest, RefusedConnectionIsRetriedThenReportedWithCurlText) {
  // A server that has started and stopped again leaves a port number on which nothing listens.
  int closedPort;
  {
    testing::FakeWebdavServer gone;
    closedPort = gone.port();
  }
  auto remote = NewRemote(ctx_, "webdav", "http://127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(remote);
  std::string got = ErrorText(remote->SyncFile(ctx_, local_.WriteFile("f.txt", "x"), "/f.txt"));
  // rfind with position 0 matches at the start of the text alone, so this tests for a prefix.
  EXPECT_EQ(got.rfind("PUT http://127.0.0.1:" + std::to_string(closedPort) + "/f.txt: ", 0), 0u) << got;
  // Leaving out the first letter accepts both "Connect" and "connect", as libcurl's wording
  // differs between versions.
  EXPECT_NE(got.find("onnect"), std::string::npos) << got;
}

TEST_F(UploadTest, RetriesLogNothing) {
  std::atomic<int> puts{0};
  // && binds tighter than ?:, so the first PUT gets 500 and later ones are stored. The upload then
  // succeeds on its second attempt, and the log must stay empty.
  server_.SetFault([&](const FakeWebdavServer::Request& r) { return r.method == "PUT" && puts++ == 0 ? 500 : 0; });
  testing::LogCapture log;
  ASSERT_EQ(Sync("f.txt", "x", "f.txt"), "");
  EXPECT_EQ(puts.load(), 2);
  EXPECT_EQ(log.All(), "");
}

TEST_F(UploadTest, LocalFileProblemsFailWithoutARequest) {
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.Join("nope.txt"), "/nope.txt")),
            "open " + local_.Join("nope.txt") + ": No such file or directory");
  std::filesystem::create_directories(local_.Join("dir"));
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.Join("dir"), "/dir")),
            local_.Join("dir") + " is not a regular file");
  // A FIFO nobody writes to: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo(local_.Join("fifo").c_str(), 0644), 0);
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.Join("fifo"), "/fifo")),
            local_.Join("fifo") + " is not a regular file");
  // A link is not followed, not even to a regular file.
  std::filesystem::create_symlink(local_.WriteFile("target.txt", "t"), local_.Join("link.txt"));
  // This is the system's text for ELOOP, which open gives for a symbolic link when told not to
  // follow it.
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.Join("link.txt"), "/link.txt")),
            "open " + local_.Join("link.txt") + ": Too many levels of symbolic links");
  // The part after the last slash is the file name, and here it is empty.
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("a.txt", "a"), "/d/")),
            "invalid destination file name \"\"");
  // The file name is split off before the folder is checked, so the message quotes "/d/../.."
  // without "a.txt".
  EXPECT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("a.txt", "a"), "/d/../../a.txt")),
            "invalid remote path \"/d/../..\": \"..\" is not allowed");
  // All the refusals above happen before anything goes over the network.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadTest, RecreatingTheRemoteRedirectsLaterCopies) {
  testing::FakeWebdavServer second;
  ASSERT_EQ(Sync("a.txt", "first", "a.txt"), "");
  // Both remotes carry the name "webdav", so this call replaces the definition. The returned
  // Remote is not needed; remote_ must pick up the change by itself.
  ASSERT_TRUE(NewRemote(ctx_, "webdav", second.URL()));
  // The Remote made earlier follows the definition current at the copy.
  ASSERT_EQ(Sync("b.txt", "second", "b.txt"), "");
  EXPECT_EQ(server_.File("/a.txt"), "first");
  EXPECT_FALSE(server_.File("/b.txt"));
  EXPECT_EQ(second.File("/b.txt"), "second");
}

TEST_F(UploadTest, ManySmallFilesShareAFewKeptAliveConnections) {
  constexpr int kWorkers = 4;
  constexpr int kFilesPerWorker = 30;
  // With the folder in place no PUT is refused, so the request count is exactly 4 * 30 = 120.
  server_.AddCollection("/many");
  std::vector<std::string> errors(kWorkers);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kFilesPerWorker && errors[w].empty(); ++i) {
          std::string name = std::to_string(w) + "-" + std::to_string(i) + ".txt";
          errors[w] = ErrorText(remote_.SyncFile(ctx_, local_.WriteFile(name, name), "/many/" + name));
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kWorkers * kFilesPerWorker));
  // A connection is reused once its upload is done, so four parallel workers never need more than
  // four.
  EXPECT_LE(server_.Connections(), kWorkers);
  EXPECT_EQ(server_.File("/many/3-29.txt"), "3-29.txt");
}

// Uploads that follow one another share a connection: 20 files with different targets must not
// open a second one.
TEST_F(UploadTest, OneWorkerUsesOneConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Sync("f.txt", std::to_string(i), "/f" + std::to_string(i)), "");
  EXPECT_EQ(server_.Connections(), 1);
}

// Small bodies go out with the request's head, larger ones are streamed from
// the file: both must arrive whole, as a plain PUT without a content type.
TEST_F(UploadTest, BodiesOnBothSidesOfTheInlineLimitArriveWhole) {
  // The sizes sit on both sides of 64 KiB (65535 and 65536 bytes), with an empty body, a single
  // byte and a clearly larger one besides.
  const size_t kSizes[] = {0, 1, 64 * 1024 - 1, 64 * 1024, 200 * 1024};
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const std::string dst = "/s" + std::to_string(size);
    ASSERT_EQ(Sync("f", content, dst), "");
    EXPECT_EQ(server_.File(dst), content);
    // Must be a copy: Requests() returns a temporary vector, and a reference to its last element
    // would dangle after this line.
    const auto req = server_.Requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.headers.at("content-length"), std::to_string(size));
    EXPECT_EQ(req.headers.count("content-type"), 0u);
    EXPECT_EQ(req.headers.count("expect"), 0u);
  }
}

// A pooled session keeps its options from one upload to the next: nothing of
// one request (its size, its method, a refusal) may reach the next one.
TEST_F(UploadTest, RequestsOnAKeptSessionCarryNothingOver) {
  const std::string big = RandomBytes(1536 * 1024, 3);
  server_.SetFault([](const FakeWebdavServer::Request& r) { return r.target == "/refused.txt" ? 403 : 0; });
  struct Step {
    std::string content, dst, wantError;
  };
  // The order matters. The empty file follows the large one, so a size left behind would show. The
  // new folder puts a MKCOL between two PUTs, and the small file comes after a refusal.
  const std::vector<Step> steps = {
      {big, "/big.bin", ""},
      {"", "/empty.txt", ""},
      {"in a new folder", "/new/f.txt", ""},
      {"refused", "/refused.txt", "PUT " + server_.URL() + "/refused.txt: 403 Forbidden"},
      {"small", "/small.txt", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].dst);
    EXPECT_EQ(Sync("f" + std::to_string(i), steps[i].content, steps[i].dst), steps[i].wantError);
  }
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /big.bin", "PUT /empty.txt", "PUT /new/f.txt", "MKCOL /new/",
                                                  "PUT /new/f.txt", "PUT /refused.txt", "PUT /small.txt"}));
  std::vector<std::string> lengths;
  for (const auto& r : server_.Requests()) {
    auto it = r.headers.find("content-length");
    // A MKCOL has no body and no content-length header, shown here as "-".
    lengths.push_back(it == r.headers.end() ? "-" : it->second);
  }
  // "in a new folder" has 15 bytes and is sent twice, before and after the MKCOL; "refused" has 7
  // and "small" has 5.
  EXPECT_EQ(lengths, (std::vector<std::string>{std::to_string(big.size()), "0", "15", "-", "15", "7", "5"}));
  EXPECT_EQ(server_.File("/big.bin"), big);
  EXPECT_EQ(server_.File("/empty.txt"), "");
  EXPECT_EQ(server_.File("/new/f.txt"), "in a new folder");
  EXPECT_EQ(server_.File("/small.txt"), "small");
  // All seven requests used one connection, so the 409 and the 403 did not cost the kept session.
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(UploadTest, ConcurrentUploadsIntoNewFoldersAllArrive) {
  constexpr int kWorkers = 8;
  constexpr int kFiles = 160;
  std::atomic<int> next{0};
  std::vector<std::string> errors(kWorkers);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // The shared counter hands each index to one worker, so the files are split without a
        // lock. A worker stops after its first error, which the check below reports.
        for (int i = next++; i < kFiles && errors[w].empty(); i = next++) {
          // Spreads 160 files over ten folders with three subfolders each, so several workers
          // often need the same new folder at once. File 47 goes to /run/d7/e2/47. The content is
          // the path itself, so a file stored under a wrong name is noticed.
          std::string dst = "/run/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3) + "/" +
                            std::to_string(i);
          errors[w] = ErrorText(remote_.SyncFile(ctx_, local_.WriteFile(std::to_string(i), dst), dst));
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (int i = 0; i < kFiles; ++i) {
    std::string dst = "/run/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3) + "/" + std::to_string(i);
    // File() gives no value for a missing file, which compares unequal to any text.
    ASSERT_EQ(server_.File(dst), dst);
  }
}

// The parameter is the size of the body in bytes.
class CancelTest : public UploadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CancelTest, CancelDuringAStalledPutReturnsAtOnce) {
  // Small bodies wait for an answer; large ones stall in the middle of the
  // body because the server reads none of it.
  server_.HoldPuts(true);
  // A context of its own, so that cancelling it leaves ctx_ usable.
  Context run = ctx_.WithCancel();
  std::string src = local_.WriteFile("big.bin", RandomBytes(GetParam(), 3));
  // The task refers to `run` and `src`, which are declared before the future and so outlive it.
  auto done = std::async(std::launch::async, [&] { return ErrorText(remote_.SyncFile(run, src, "/big.bin")); });
  ReleaseOnExit release{server_};
  // Cancelling before the PUT has reached the server would test a different case, one where
  // nothing had been sent.
  ASSERT_TRUE(server_.WaitForHeld(1, 10s));
  run.Cancel();
  // The limit turns an upload that ignores the cancel into a failure. The early return then
  // releases the PUT, so the future can finish.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "upload did not end after cancel";
  EXPECT_EQ(done.get(), "context canceled");
  // The server never answered: the upload ended on the cancel alone.
  EXPECT_EQ(server_.Held(), 1);
  // One request means that the cancel was not taken for a failed attempt worth retrying.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// 100 bytes go out whole and leave the upload waiting for the answer. 16 MiB is more than the
// socket buffers hold, so sending itself stalls.
INSTANTIATE_TEST_SUITE_P(BodySizes, CancelTest, ::testing::Values(size_t{100}, size_t{16} << 20));

// The hook cancels while the request is being answered. Whether the upload notices the cancel or
// the 500 first, it must end with the cancel's error and not send a second PUT.
TEST_F(UploadTest, CancelDuringTheRetryPauseEndsWithoutAnotherAttempt) {
  Context run = ctx_.WithCancel();
  server_.SetFault([&](const FakeWebdavServer::Request&) {
    run.Cancel();
    return 500;
  });
  EXPECT_EQ(ErrorText(remote_.SyncFile(run, local_.WriteFile("f.txt", "x"), "f.txt")), "context canceled");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The context is checked before the first request, so even a valid file leaves no trace on the
// server.
TEST_F(UploadTest, AlreadyCancelledContextSendsNothing) {
  Context run = ctx_.WithCancel();
  run.Cancel();
  EXPECT_EQ(ErrorText(remote_.SyncFile(run, local_.WriteFile("f.txt", "x"), "f.txt")), "context canceled");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadTest, StatsGroupCountsBytesTransfersAndErrors) {
  server_.AddCollection("/s");
  server_.SetFault([](const FakeWebdavServer::Request& r) { return r.path == "/s/full.txt" ? 507 : 0; });
  Context run = WithStatsGroup(ctx_, "/local/folder");
  Context task = run.WithCancel();  // a worker's context, derived from the run's
  ASSERT_EQ(ErrorText(remote_.SyncFile(task, local_.WriteFile("a", std::string(1000, 'a')), "/s/a")), "");
  ASSERT_EQ(ErrorText(remote_.SyncFile(task, local_.WriteFile("b", std::string(2345, 'b')), "/s/b")), "");
  EXPECT_NE(ErrorText(remote_.SyncFile(task, local_.WriteFile("full.txt", "zz"), "/s/full.txt")), "");
  EXPECT_NE(ErrorText(remote_.SyncFile(task, local_.Join("missing"), "/s/missing")), "");

  auto snap = StatsGroupFromContext(run)->Snapshot();
  ASSERT_TRUE(snap);
  // The two stored files count as transfers. The refused file and the missing local file count as
  // errors.
  EXPECT_EQ(snap->transfers, 2);
  EXPECT_EQ(snap->errors, 2);
  // The two bytes of the refused file are included because they were sent. They count once, as a
  // 507 is not retried.
  EXPECT_EQ(snap->bytes, 1000 + 2345 + 2);
  EXPECT_GT(snap->speed, 0);
  // Copies outside the group's context count nowhere in it.
  ASSERT_EQ(Sync("c", "c", "/s/c"), "");
  EXPECT_EQ(StatsGroupFromContext(run)->Snapshot()->transfers, 2);
}

TEST_F(UploadTest, StatsCountBytesWhileTheUploadIsUnderWay) {
  server_.HoldPuts(true);
  Context run = WithStatsGroup(ctx_, "/folder").WithCancel();
  // The group is found through the cancellable context derived from the one it was attached to.
  auto group = StatsGroupFromContext(run);
  std::string src = local_.WriteFile("big.bin", RandomBytes(16 << 20, 5));
  auto done = std::async(std::launch::async, [&] { return ErrorText(remote_.SyncFile(run, src, "/big.bin")); });
  ReleaseOnExit release{server_};
  ASSERT_TRUE(server_.WaitForHeld(1, 10s));
  // Socket buffers take part of the body before the server reads any.
  Context deadline = root_.WithTimeout(10s);
  // Ends when the first bytes are counted, or when SleepFor reports false.
  while (group->Snapshot()->bytes == 0 && deadline.SleepFor(5ms)) {
  }
  auto snap = group->Snapshot();
  EXPECT_GT(snap->bytes, 0);
  // The held server reads none of the body, so what the buffers take must stay below the full
  // size. A count equal to the size would mean that bytes are counted before they are sent.
  EXPECT_LT(snap->bytes, 16 << 20);
  EXPECT_GT(snap->speed, 0);
  EXPECT_EQ(snap->transfers, 0);
  // Ends the hold, and the stalled PUT runs to its end.
  server_.HoldPuts(false);
  EXPECT_EQ(done.get(), "");
  // The final count is exactly the file's size, 16777216 bytes, so progress during the upload and
  // its completion are not added twice.
  EXPECT_EQ(group->Snapshot()->bytes, 16 << 20);
  EXPECT_EQ(group->Snapshot()->transfers, 1);
}

}  // namespace
}  // namespace halvo::remote
