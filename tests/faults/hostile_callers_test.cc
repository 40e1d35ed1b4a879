// The real agent against callers that do not have its API key, or have it
// and never read: requests refused at their head whatever their path, a
// thousand bodies that get no memory, thousands of connections that cannot
// take the slots of callers with the key, answers nobody reads that hold no
// worker and a bounded amount of memory, the key kept off every command
// line by `ui`, and files in the place of the agent's own that cannot hold a
// run. The latencies and memory printed are the figures; what is asserted
// is generous, for busy machines and sanitizer builds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "faults_fixture.h"
#include "hostile_crowd.h"
#include "raw_socket.h"
#include "support/built_paths.h"
#include "support/eventually.h"
#include "support/process.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using halvo::testing::Eventually;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// Enough descriptors in this process for thousands of connections.
void RaiseOpenFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

class HostileCallersTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    RaiseOpenFileLimit();
  }

  // One raw request on a connection of its own; what came back before the
  // agent closed it (or `within` passed).
  std::string Raw(const std::string& request, std::chrono::milliseconds within = Scaled(std::chrono::seconds(5))) {
    int fd = Connect(agentPort_);
    if (fd < 0) return "";
    Send(fd, request);
    std::string answer = ReadAll(fd, within);
    ::close(fd);
    return answer;
  }

  std::string KeyHeader() { return "Authorization: " + APIKey() + "\r\n"; }
};

TEST_F(HostileCallersTest, EveryRequestShowsTheKeyAtItsHeadButThePagesFilesAndPreflights) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const std::string key = KeyHeader();
  const std::string body1M = "Content-Type: application/json\r\nContent-Length: 1000000\r\n";
  struct Case {
    const char* name;
    std::string head;  // the request line and fields, without the blank line
    int status;
    bool closes;  // the agent ends the connection after answering: after every refusal
  };
  const Case kCases[] = {
      {"the page", "GET /ui/ HTTP/1.1\r\nHost: x\r\n", 200, false},
      {"a file of the page", "HEAD /ui/app.js HTTP/1.1\r\nHost: x\r\n", 200, false},
      {"the page's folder", "GET /ui HTTP/1.1\r\nHost: x\r\n", 301, false},
      {"a preflight", "OPTIONS /backup HTTP/1.1\r\nHost: x\r\nOrigin: http://e\r\nAccess-Control-Request-Method: POST\r\n",
       204, false},
      {"a name the page does not have", "GET /ui/secret.txt HTTP/1.1\r\nHost: x\r\n", 403, true},
      {"an operation", "GET /backup HTTP/1.1\r\nHost: x\r\n", 403, true},
      {"a body to the page", "POST /ui/ HTTP/1.1\r\nHost: x\r\n" + body1M, 403, true},
      {"a body to an unknown path", "POST /x HTTP/1.1\r\nHost: x\r\n" + body1M, 403, true},
      {"a body to an encoded path", "POST /%75i/ HTTP/1.1\r\nHost: x\r\n" + body1M, 403, true},
      {"a GET of the page with a body", "GET /ui/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", 403, true},
      {"a preflight with a body", "OPTIONS /backup HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", 403, true},
      {"a wrong key", "POST /backup HTTP/1.1\r\nHost: x\r\nAuthorization: wrong\r\n" + body1M, 403, true},
      {"the key, an unknown path", "GET /x HTTP/1.1\r\nHost: x\r\n" + key, 400, false},
      {"the key, a body to the page", "POST /ui/ HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 2\r\n", 405, false},
      {"no Host", "GET /backup HTTP/1.1\r\n" + key, 400, true},
      {"two Hosts", "GET /backup HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + key, 400, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(agentPort_);
    ASSERT_GE(fd, 0);
    // No byte of a body is sent: a refusal must come without it.
    ASSERT_TRUE(Send(fd, c.head + "\r\n"));
    const bool withBody = c.head.find("Content-Length: 2") != std::string::npos;
    if (withBody) ASSERT_TRUE(Send(fd, "{}"));
    std::string answer = ReadAll(fd, c.closes ? Scaled(std::chrono::seconds(5)) : std::chrono::milliseconds(500));
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.closes) << answer.substr(0, 300);
    if (c.status == 403) {
      EXPECT_NE(answer.find("security requirements failed: "), std::string::npos) << answer.substr(0, 300);
    }
    ::close(fd);
  }
  EXPECT_TRUE(AgentServes());
}

// Each caller announces a megabyte and sends 64 KiB of it at once: the
// agent refuses at the head and keeps none of it.
TEST_F(HostileCallersTest, AThousandBodiesWithoutTheKeyGetNoMemory) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  constexpr int kCallers = 1000;
  const std::string paths[] = {"/ui/", "/x", "/%75i/", "/backup"};
  const std::string chunk(64 * 1024, 'b');
  // A first round, so that what refusing itself allocates is in place.
  auto round = [&](int callers) {
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < callers; ++i) {
      int fd = Connect(agentPort_);
      if (fd < 0) continue;
      Send(fd, "POST " + paths[i % 4] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
      ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      refused += StatusOf(ReadAll(fd, Scaled(std::chrono::seconds(10)))) == 403;
      ::close(fd);
    }
    return refused;
  };
  EXPECT_EQ(round(50), 50);
  const long before = ResidentKiB(agent_->Pid()), peakBefore = PeakResidentKiB(agent_->Pid());
  const auto started = Clock::now();
  EXPECT_EQ(round(kCallers), kCallers);
  const auto took = Clock::now() - started;
  const long after = ResidentKiB(agent_->Pid()), peak = PeakResidentKiB(agent_->Pid());
  std::cout << kCallers << " bodies without the key: all refused in " << Millis(took) << " ms; agent RSS " << before / 1024
            << " MiB before, " << after / 1024 << " MiB after, peak " << peakBefore / 1024 << " -> " << peak / 1024
            << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - peakBefore, 32 * 1024) << "the agent kept bodies of callers without the key";
#endif
  EXPECT_TRUE(AgentServes());
}

// Callers without the key that stay idle, drip a head or stall after one,
// opened again as soon as the agent drops them: at its connection limit the
// agent drops them, never the callers with the key.
// 4,500 connections, past the agent's 4,096: idle ones, heads dripping a
// byte at a time, and heads whose body never comes.
std::vector<HostileCrowd::Member> Crowd(int each) {
  std::vector<HostileCrowd::Member> members;
  for (int i = 0; i < each; ++i) {
    members.push_back({"", false});
    members.push_back({kDrippingHead, true});
    members.push_back({"POST /backup HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", false});
  }
  return members;
}

TEST_F(HostileCallersTest, CallersWithTheKeyAreAnsweredWhileThousandsWithoutItHoldEverySlot) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const long peakBefore = PeakResidentKiB(agent_->Pid());
  HostileCrowd crowd(agentPort_, Crowd(1500));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> millis;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto started = Clock::now();
    auto answer = Api("GET", "/backup");
    millis.push_back(Millis(Clock::now() - started));
    answered += answer.status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::sort(millis.begin(), millis.end());
  const long peak = PeakResidentKiB(agent_->Pid());
  std::cout << "GET /backup with the key under " << crowd.Size() << " connections without it: median "
            << millis[millis.size() / 2] << " ms, max " << millis.back() << " ms; " << crowd.Reopened()
            << " of theirs dropped and opened again; agent RSS peak " << peakBefore / 1024 << " -> " << peak / 1024
            << " MiB\n";
  EXPECT_EQ(answered, 20);
  EXPECT_LT(millis[millis.size() / 2], Scaled(std::chrono::seconds(1)).count());
  EXPECT_LT(millis.back(), Scaled(std::chrono::seconds(3)).count());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 100 * 1024);
#endif
  EXPECT_EQ(Cli({"backups", "list"}).exitCode, 0);
}

// Thousands of folders make a listing of megabytes. Clients with the key
// that ask for it and never read hold no worker: once their answers are
// made, the page and other calls are answered at once; each such client is
// closed at its write deadline. (The bound on what all unread answers hold
// is tested on the server layer, where answers are made fast enough to
// pass it.)
TEST_F(HostileCallersTest, ClientsThatNeverReadTheirAnswerHoldNoWorker) {
  ASSERT_TRUE(StartSim());
  constexpr int kFolders = 10000;
  std::string config = "backup_settings:\n    " + DeviceHash() + ":\n";
  for (int i = 0; i < kFolders; ++i) {
    config += "        " + dir_.Join("gone/folder-with-a-long-enough-name-" + std::to_string(i)) +
              ":\n            backupfolderpath: " + kDest + "\n            lastcreatedtime: 1000\n"
              "            paused: true\n            keephistorycopy: true\n";
  }
  fs::create_directories(configDir_);
  std::ofstream(configDir_ + "/config.yaml") << config;
  ASSERT_TRUE(StartAgent());
  const auto listing = Api("GET", "/backup");
  ASSERT_EQ(listing.status, 200);
  ASSERT_EQ(listing.json["data"].size(), static_cast<size_t>(kFolders));
  const long peakBefore = PeakResidentKiB(agent_->Pid()), fdsBefore = OpenFdCount(agent_->Pid());

  constexpr int kNonReaders = 40;
  std::vector<int> nonReaders;
  for (int i = 0; i < kNonReaders; ++i) {
    int fd = Connect(agentPort_, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "GET /backup HTTP/1.1\r\nHost: x\r\n" + KeyHeader() + "\r\n"));
    nonReaders.push_back(fd);
  }
  // Once every answer is made (its first bytes are there to read), the
  // workers are free: only the writing could hold them now.
  const auto asked = Clock::now();
  EXPECT_TRUE(Eventually(
      [&] { return std::all_of(nonReaders.begin(), nonReaders.end(), [](int fd) { return ClosedByServer(fd); }); },
      std::chrono::seconds(60)));
  const auto made = Clock::now();
  std::vector<double> millis;
  for (int i = 0; i < 16; ++i) {
    auto started = Clock::now();
    EXPECT_EQ(StatusOf(Raw("GET /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(Api("GET", "/backup/errors?client_folder_path=/none").status, 404);
    millis.push_back(Millis(Clock::now() - started));
  }
  std::sort(millis.begin(), millis.end());
  const long peak = PeakResidentKiB(agent_->Pid());
  std::cout << kNonReaders << " clients not reading a " << listing.body.size() / 1024 << " KiB listing (all made in "
            << Millis(made - asked) << " ms): the page and an API call together take median "
            << millis[millis.size() / 2] << " ms, max " << millis.back() << " ms; agent RSS peak " << peakBefore / 1024
            << " -> " << peak / 1024 << " MiB\n";
  EXPECT_LT(millis.back(), Scaled(std::chrono::seconds(2)).count());
  // The write deadline closes them: the agent holds none of their
  // descriptors any more.
  EXPECT_TRUE(Eventually([&] { return OpenFdCount(agent_->Pid()) <= fdsBefore; }, std::chrono::seconds(40)))
      << OpenFdCount(agent_->Pid()) << " descriptors open, " << fdsBefore << " before";
  for (int fd : nonReaders) ::close(fd);
  EXPECT_TRUE(AgentServes());
}

// The opener that `ui` runs, and so the browser, get a page in a private
// folder; the page leads to the agent's status page with the key.
TEST_F(HostileCallersTest, UIPutsTheKeyOnNoCommandLine) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const std::string bin = dir_.Join("bin");
  fs::create_directories(bin);
  const std::string seen = dir_.Join("opener-args");
  {
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << seen << "'\n";
  }
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  const std::string runtime = dir_.Join("run");
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ChildProcess cli({halvo::testing::built::kCli, "-s", "http://127.0.0.1:" + std::to_string(agentPort_),
                    "--config-folder", configDir_, "ui"},
                   {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset},
                    {"PATH", bin + ":/usr/bin:/bin"},
                    {"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(cli.Started());
  ASSERT_EQ(cli.WaitForExit(Scaled(std::chrono::seconds(20))), 0) << cli.Transcript();

  const std::string key = APIKey();
  const std::string args = halvo::testing::ReadFile(seen);
  const std::string page = runtime + "/halvo-client-backup/status-page.html";
  EXPECT_EQ(args, bin + "/xdg-open\n" + page + "\n");
  EXPECT_EQ(args.find(key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::smatch m;
  const std::string text = halvo::testing::ReadFile(page);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("url=http://127\\.0\\.0\\.1:(\\d+)(/ui/)#key=([0-9a-f]+)\"")))
      << text;
  EXPECT_EQ(m[1].str(), std::to_string(agentPort_));
  EXPECT_EQ(m[3].str(), key);
  EXPECT_EQ(StatusOf(Raw("GET " + m[2].str() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  EXPECT_EQ(Api("GET", "/backup", "", std::vector<std::string>{m[3].str()}).status, 200);
}

class OwnFilesTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("data");
    other_ = dir_.Join("other");
    WriteTree(folder_, {{"a.txt", "alpha\n"}, {"sub/b.txt", "bravo\n"}});
    WriteTree(other_, {{"c.txt", "charlie\n"}});
  }

  // The one hash cache file of the agent's config folder.
  std::string CacheFile() const {
    for (const auto& e : fs::directory_iterator(configDir_ + "/hash-cache")) return e.path().string();
    return "";
  }

  std::string folder_, other_;
};

// A FIFO in place of the hash cache would hold a run's worker for good,
// and each pause and resume one more; a link to /dev/zero would fill the
// memory. Each is passed over with one line, and every run ends.
TEST_F(OwnFilesTest, WhatLiesInTheHashCachesPlaceHoldsNoRun) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(WaitForEnd(folder_, 1));
  const std::string cache = CacheFile();
  ASSERT_FALSE(cache.empty());
  const long peakBefore = PeakResidentKiB(agent_->Pid());

  fs::remove(cache);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  size_t runs = 1;
  // More pauses and resumes than the agent has run workers.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(StartBackup(folder_, true).status, 200);
    ASSERT_EQ(StartBackup(folder_).status, 200);
  }
  ASSERT_TRUE(WaitForEnd(folder_, ++runs)) << "a run of the folder did not end";
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut,
                                  "not using the hash cache of folder " + folder_ + ": " + cache +
                                      " is not a regular file; hashing every file",
                                  Scaled(std::chrono::seconds(5))));
  // Every run worker is free: another folder's run goes through.
  ASSERT_EQ(StartBackup(other_).status, 200);
  ASSERT_TRUE(WaitForEnd(other_, 1)) << "no run worker was left for another folder";

  fs::remove(cache);
  fs::create_symlink("/dev/zero", cache);
  const size_t before = FolderEvents(kEnd, folder_).size();
  ASSERT_EQ(StartBackup(folder_, true).status, 200);
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(WaitForEnd(folder_, before + 1));
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut,
                                  "not using the hash cache of folder " + folder_ + ": open " + cache +
                                      ": Too many levels of symbolic links; hashing every file",
                                  Scaled(std::chrono::seconds(5))));
  const long peak = PeakResidentKiB(agent_->Pid());
  std::cout << "hash cache as a FIFO and as a link to /dev/zero: agent RSS peak " << peakBefore / 1024 << " -> "
            << peak / 1024 << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - peakBefore, 32 * 1024);
#endif
  EXPECT_TRUE(SameFiles(folder_, kDest));
  EXPECT_TRUE(AgentServes());
}

// An ignore file the agent cannot use fails the folder's runs, sending
// nothing rather than what it may have meant to leave out, and `backups
// check` says the same; once it is fixed the folder is backed up.
TEST_F(OwnFilesTest, AnIgnoreFileThatCannotBeUsedFailsTheRunAndNothingIsSent) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const std::string ignoreFile = folder_ + "/.halvoignore";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  const Case kCases[] = {
      {"over 1 MiB", [&] { std::ofstream(ignoreFile) << std::string((1 << 20) + 1, '#'); },
       ignoreFile + " is larger than 1048576 bytes"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(ignoreFile.c_str(), 0600), 0); }, ignoreFile + " is not a regular file"},
  };
  size_t runs = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(ignoreFile);
    c.make();
    const std::string error = "the ignore file cannot be used: " + c.why;
    ASSERT_EQ(StartBackup(folder_).status, 200);
    ASSERT_TRUE(WaitForEnd(folder_, ++runs));
    EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kErr, error, Scaled(std::chrono::seconds(5))));
    EXPECT_FALSE(fs::exists(StoredFolder(folder_, kDest) + "/a.txt")) << "files were sent without their rules";
    auto check = Cli({"backups", "check", "-d", folder_});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(check.err.starts_with("Error: " + error + "\n")) << check.err;
    EXPECT_EQ(check.out, "");
  }
  fs::remove(ignoreFile);
  std::ofstream(ignoreFile) << "sub/\n";
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(WaitForEnd(folder_, ++runs));
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)),
            (std::map<std::string, std::string>{{".halvoignore", "sub/\n"}, {"a.txt", "alpha\n"}}));
}

}  // namespace
}  // namespace halvo::faults
