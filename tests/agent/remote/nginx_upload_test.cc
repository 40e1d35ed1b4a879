// Uploads against a real WebDAV server: nginx with its DAV module.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

#include "agent/remote/nginx_dav_server.h"
#include "agent/remote/upload_fixture.h"
#include "support/eventually.h"

namespace halvo::remote {
namespace {

// Gives each test its own nginx, local folder and "webdav" remote. SetUp may skip or fail before
// nginx_ is set, and gtest still calls TearDown then, which is why TearDown checks the pointer. On
// a failure it prints nginx's error log while the temporary folder still exists.
class NginxUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::NginxDavServer::MissingReason()) GTEST_SKIP() << "skipping nginx tests: " << *missing;
    nginx_ = std::make_unique<testing::NginxDavServer>();
    ASSERT_EQ(nginx_->StartError(), "");
    auto made = NewRemote(ctx_, "webdav", nginx_->URL());
    ASSERT_TRUE(made) << made.error().text();
    remote_ = *made;
  }

  void TearDown() override {
    if (HasFailure() && nginx_) std::cerr << "nginx error log:\n" << nginx_->ErrorLog();
  }

  // Reads the stored file from disk instead of over HTTP, so the name nginx decoded is checked
  // too. `dst` must begin with a slash, as DataRoot() ends without one.
  std::string Stored(const std::string& dst) const { return testing::ReadFile(nginx_->DataRoot() + dst); }

  std::unique_ptr<testing::NginxDavServer> nginx_;
  testing::TempDir local_;
  Context ctx_ = Context::Background();
  Remote remote_;
};

TEST_F(NginxUploadTest, NestedTreeWithBlanksAndNonAsciiArrivesByteIdentical) {
  struct File {
    std::string rel;
    std::string dst;
    std::string content;
  };
  std::string binary;
  // 7919 is odd, so any 256 consecutive bytes contain each byte value once, NUL and line breaks
  // included; the sequence starts 0, 239, 222.
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919u) % 256u);
  // Blanks, non-ASCII letters, "%", "#" and "?" would break or cut the URL if sent raw. The empty
  // file checks that a body of no bytes still creates its target.
  const std::vector<File> files = {
      {"top.txt", "/Backup/c1/top.txt", "top"},
      {"a b/c d/e f.txt", "/Backup/c1/a b/c d/e f.txt", "blanks"},
      {"Ünï/çödé €.bin", "/Backup/c1/Ünï/çödé €.bin", binary},
      {".hidden/.x", "/Backup/c1/.hidden/.x", ""},
      {"odd/50% #1?.txt", "/Backup/c1/odd/50% #1?.txt", "marks"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    ASSERT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile(f.rel, f.content), f.dst)), "");
    EXPECT_EQ(Stored(f.dst), f.content);
  }
  // Uploading again replaces the stored copy.
  ASSERT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("top.txt", "changed"), "/Backup/c1/top.txt")), "");
  EXPECT_EQ(Stored("/Backup/c1/top.txt"), "changed");
}

TEST_F(NginxUploadTest, ParentsAreMadeParentsFirstAfterTheRefusal) {
  ASSERT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("f", "x"), "/p/q r/f")), "");
  std::vector<std::string> seen;
  // nginx writes its access log line after the answer has gone out.
  halvo::testing::Eventually([&] {
    // Each poll reads the whole log again, so the lines of the previous poll must go first.
    seen.clear();
    for (const auto& l : nginx_->AccessLog()) seen.push_back(l.method + " " + l.uri + " " + std::to_string(l.status));
    // Four lines are expected: the refused PUT, one MKCOL for each of the two folders, and the
    // repeated PUT.
    return seen.size() >= 4;
  });
  // nginx refuses a PUT into a missing folder with 500.
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /p/q%20r/f 500", "MKCOL /p/ 201", "MKCOL /p/q%20r/ 201",
                                            "PUT /p/q%20r/f 201"}));
}

TEST_F(NginxUploadTest, DestinationWithoutSlashGoesToTheRoot) {
  // A bare name is stored directly below the served folder, as if it had been given as "/r.txt".
  ASSERT_EQ(ErrorText(remote_.SyncFile(ctx_, local_.WriteFile("r.txt", "root"), "r.txt")), "");
  EXPECT_EQ(Stored("/r.txt"), "root");
}

TEST_F(NginxUploadTest, ManySmallFilesGoOverAFewKeptAliveConnections) {
  constexpr int kWorkers = 4;
  constexpr int kFilesPerWorker = 50;
  std::vector<std::string> errors(kWorkers);
  {
    // Worker w writes errors[w] and no other element, so the vector needs no lock. It is read
    // after this block, whose end joins the threads.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kFilesPerWorker && errors[w].empty(); ++i) {
          std::string name = std::to_string(w) + "_" + std::to_string(i);
          std::string dst = "/many/d" + std::to_string(i % 5) + "/" + name;
          errors[w] = ErrorText(remote_.SyncFile(ctx_, local_.WriteFile(name, name), dst));
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::set<long> connections;
  int stored = 0;
  int refused = 0;
  // nginx writes its access log line after the answer has gone out.
  halvo::testing::Eventually([&] {
    connections.clear();
    // The counters start again on each poll for the same reason as the set: the log is read from
    // its start each time.
    stored = refused = 0;
    for (const auto& l : nginx_->AccessLog()) {
      connections.insert(l.connection);
      if (l.method == "PUT" && l.status == 201) ++stored;
      if (l.status == 500) ++refused;
    }
    return stored >= kWorkers * kFilesPerWorker;
  });
  EXPECT_EQ(stored, kWorkers * kFilesPerWorker);
  // nginx closes the connection after each 500 (its refusal of a PUT into a
  // new folder); every other request reuses a kept-alive one.
  EXPECT_LE(refused, kWorkers * 5);
  // A worker can be refused at most once for each of the five folders, so at most 4 * 5 = 20
  // times. That bounds the connections at 4 + 20 = 24 for 200 files.
  EXPECT_LE(connections.size(), static_cast<size_t>(kWorkers + refused));

  // Spot check of the last worker's last file: 49 % 5 = 4 puts it in d4.
  EXPECT_EQ(Stored("/many/d4/3_49"), "3_49");
}

}  // namespace
}  // namespace halvo::remote
