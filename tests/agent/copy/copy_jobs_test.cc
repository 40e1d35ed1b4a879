// The job table with the folder's last scan in a config folder of the
// test's own and the copy on a real nginx.
#include "agent/copy/copy_jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/backup/hash_cache_store.h"
#include "agent/remote/nginx_dav_server.h"
#include "agent/remote/webdav_ports.h"
#include "common/xxhash_file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace halvo::copy {
namespace {

using testing::Eventually;
using testing::TempDir;

// The path is only a key here: Scanned saves the scan under it, and no test creates the folder on
// disk.
constexpr const char* kFolder = "/home/u/Docs";
constexpr const char* kDevice = "dev";

// Holds the device-path lookup until released, so a job stays running.
class Gate {
 public:
  // The flag changes under the lock, so a waiter cannot find it false and then miss the
  // notification that follows.
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns Ok once the gate is open, or the context's error when the wait is cut short first,
  // which is how Stop reaches a job held here. The gate never closes again, so later callers pass
  // at once.
  Result<void> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return open_; })) return ctx.Err();
    return Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// Gives each test a job table with its own in-memory state and config folder. The device side is
// steered through gate_ and devicePath_, which the path lookup reads when a job asks for it.
class CopyJobsTest : public ::testing::Test {
 protected:
  CopyJobsTest() { state_ = AgentState::InMemory(); }

  // The lookup captures the fixture, so the returned table must be gone before the fixture is. The
  // tests hold it in a local of the test body, which sees to that. Set gate_ and devicePath_
  // before starting a job, since nothing guards them against a job that is already reading them.
  std::unique_ptr<CopyJobs> Jobs(int maxJobs = 4, size_t keptFinished = 32) {
    CopyJobsOptions o;
    o.state = state_;
    o.deviceID = kDevice;
    o.deviceHost = "127.0.0.1";
    o.configFolder = config_.path();
    o.devicePath = [this](const Context& ctx, const std::string&) -> Result<std::string> {
      if (gate_) {
        if (auto r = gate_->Wait(ctx); !r) return r.error();
      }
      // An empty path plays the device without a backup: the lookup fails and the job ends as
      // failed.
      if (devicePath_.empty()) return Error("the device has no backup of folder yet");
      return devicePath_;
    };
    o.keptFinished = keptFinished;
    // Two folders count as configured, so one job can run beside another that holds kFolder.
    o.configured = [](const std::string& folder) { return folder == kFolder || folder == "/other"; };
    o.maxJobs = maxJobs;
    return std::make_unique<CopyJobs>(std::move(o));
  }

  // The folder's last scan: each file with its size and hash.
  void Scanned(const std::map<std::string, std::string>& files) {
    HashCache cache;
    for (const auto& [rel, content] : files) {
      FileIdentity id;
      id.size = static_cast<int64_t>(content.size());
      id.mtimeNs = 1;
      // Size and hash are taken from the given content, so the scanned files need not exist
      // anywhere.
      cache.Add(rel, id, XXHashOf(content), false);
    }
    ASSERT_TRUE(SaveHashCache(config_.path(), kFolder, cache));
  }

  // Polls until the job has left the running state and returns a copy of how it ended. The id must
  // still be in the table, because each poll dereferences what Get returns. The check is an EXPECT
  // since an ASSERT cannot leave a function that returns a value.
  CopyJob Ended(CopyJobs& jobs, const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return jobs.Get(id)->State != job_state::kRunning; }));
    return *jobs.Get(id);
  }

  TempDir config_;
  std::shared_ptr<AgentState> state_;
  std::unique_ptr<Gate> gate_;
  std::string devicePath_ = "/copy";
};

// The two refusals are told apart by the folder: /nowhere is not configured, while kFolder is and
// fails only because no port has been remembered in the state.
TEST_F(CopyJobsTest, AJobIsRefusedForAnUnknownFolderAndBeforeAnyPortIsKnown) {
  auto jobs = Jobs();
  auto unknown = jobs->StartVerify("/nowhere", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(Error::Kind::kNotFound));
  EXPECT_EQ(unknown.error().text(), "no backup found for client folder path /nowhere");

  for (auto started : {jobs->StartVerify(kFolder, true), jobs->StartRestore({kFolder, config_.Join("r"), {}, false})}) {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "no WebDAV port known for this device yet: it is learned at the first backup run");
  }
  // A refused start leaves nothing behind: no target folder, no job under the first id and no last
  // verify.
  EXPECT_FALSE(std::filesystem::exists(config_.Join("r")));
  EXPECT_TRUE(jobs->Get("verify-1").error().Is(Error::Kind::kNotFound));
  EXPECT_FALSE(jobs->LastVerify(kFolder));
}

// The closed gate keeps the first job in its path lookup, so the later starts are sure to meet a
// running job instead of racing with its end.
TEST_F(CopyJobsTest, OneJobAFolderAtATimeAndAStoppedJobEndsStopped) {
  remote::RememberWebDavPort(*state_, kDevice, "9");
  Scanned({{"a", "a"}});
  gate_ = std::make_unique<Gate>();
  auto jobs = Jobs(2);
  auto first = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, "verify-1");
  EXPECT_EQ(first->State, job_state::kRunning);

  // The limit is per folder and not per kind of job: a restore is refused while a verify of the
  // same folder runs, and the error names that verify.
  auto again = jobs->StartRestore({kFolder, config_.Join("r"), {}, false});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Error::Kind::kBusy));
  EXPECT_EQ(again.error().text(), std::string("a verify of folder ") + kFolder + " is already running (job verify-1)");
  auto other = jobs->StartVerify("/other", false);
  ASSERT_TRUE(other);
  auto third = jobs->StartVerify("/elsewhere-but-configured", false);
  EXPECT_FALSE(third) << "not configured";

  // The gate is still closed here, so the job can only end through its cancelled context. A
  // stopped verify still counts as the folder's last one.
  ASSERT_TRUE(jobs->Stop(first->ID));
  EXPECT_EQ(Ended(*jobs, first->ID).State, job_state::kStopped);
  EXPECT_EQ(jobs->LastVerify(kFolder)->ID, first->ID);
  // Opened only now, so that the next verify of the folder is not held like the first.
  gate_->Release();
  auto after = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(jobs->LastVerify(kFolder)->ID, after->ID);
}

// With room for one finished job, the verify and three restores end in turn. The first restore is
// forgotten and the third stays, while the verify, older than all of them, is still found through
// LastVerify.
TEST_F(CopyJobsTest, FinishedJobsBeyondTheKeptAreForgottenButNotAFoldersLastVerify) {
  remote::RememberWebDavPort(*state_, kDevice, "9");
  devicePath_ = "";  // every job fails at once
  auto jobs = Jobs(4, 1);
  auto verify = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(verify);
  Ended(*jobs, verify->ID);
  std::vector<std::string> restores;
  for (int i = 0; i < 3; ++i) {
    // Each restore is waited for before the next starts, as a folder takes one job at a time and
    // the order of ending decides which are kept.
    auto r = jobs->StartRestore({kFolder, config_.Join("r" + std::to_string(i)), {}, false});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Ended(*jobs, r->ID).State, job_state::kFailed);
    restores.push_back(r->ID);
  }
  EXPECT_TRUE(jobs->Get(restores[0]).error().Is(Error::Kind::kNotFound));
  EXPECT_TRUE(jobs->Get(restores[2])) << "the newest stays";
  EXPECT_EQ(jobs->LastVerify(kFolder)->ID, verify->ID);
  EXPECT_EQ(jobs->LastVerify(kFolder)->State, job_state::kFailed);
}

// The port and the device path are both there, so the missing scan is the only thing left to fail
// on. Matches stays unset, because a verify that did not finish has no verdict.
TEST_F(CopyJobsTest, AFolderNeverScannedFailsItsVerify) {
  remote::RememberWebDavPort(*state_, kDevice, "9");
  auto jobs = Jobs();
  auto job = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(job);
  CopyJob ended = Ended(*jobs, job->ID);
  EXPECT_EQ(ended.State, job_state::kFailed);
  EXPECT_EQ(ended.Error, std::string("folder ") + kFolder + " has not been scanned yet: it is scanned at the first backup run");
  EXPECT_EQ(ended.Matches, std::nullopt);
}

// Runs the same job table against an nginx that serves a data folder of its own. The port is
// remembered in the state just as the jobs expect to find it.
class NginxCopyJobsTest : public CopyJobsTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so a machine without a usable nginx reports no
    // failure.
    if (auto missing = testing::NginxDavServer::MissingReason()) GTEST_SKIP() << *missing;
    nginx_ = std::make_unique<testing::NginxDavServer>();
    ASSERT_EQ(nginx_->StartError(), "");
    remote::RememberWebDavPort(*state_, kDevice, std::to_string(nginx_->Port()));
  }
  // Puts a file straight into the server's data folder, under the "copy" folder that the default
  // devicePath_ names.
  void Stored(const std::string& rel, const std::string& content) {
    auto path = std::filesystem::path(nginx_->DataRoot()) / "copy" / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::unique_ptr<testing::NginxDavServer> nginx_;
};

// Each file stands for one outcome. "sub/flipped.bin" has the scanned size of 4 bytes but another
// last byte, so only a comparison of content can tell it apart.
TEST_F(NginxCopyJobsTest, QuickAndFullVerifyCountEveryKindOfDifference) {
  Scanned({{"same.txt", "same"}, {"sub/bigger.txt", "1234"}, {"missing.txt", "m"}, {"sub/flipped.bin", "abcd"}});
  Stored("same.txt", "same");
  Stored("sub/bigger.txt", "12345");
  Stored("sub/flipped.bin", "abce");
  Stored("extra/new.txt", "n");
  auto jobs = Jobs();

  auto quick = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(quick);
  CopyJob q = Ended(*jobs, quick->ID);
  EXPECT_EQ(q.State, job_state::kDone) << q.Error.value_or("");
  // The quick verify compares sizes: same.txt and flipped.bin are equal, bigger.txt has 5 bytes
  // against 4, missing.txt is absent and extra/new.txt was never scanned.
  EXPECT_EQ(q.Counts, (std::map<std::string, int64_t>{{"equal", 2}, {"missing", 1}, {"only_on_device", 1}, {"other_size", 1}}));
  EXPECT_EQ(q.Matches, false);
  EXPECT_EQ(q.DevicePath, "/copy");
  // Progress counts the four scanned files; the one found only on the device is not among them.
  EXPECT_EQ(q.Progress.FilesDone, 4);
  EXPECT_EQ(q.Progress.BytesDone, q.Progress.BytesTotal);

  auto full = jobs->StartVerify(kFolder, true);
  ASSERT_TRUE(full);
  CopyJob f = Ended(*jobs, full->ID);
  // Reading the content moves flipped.bin from equal to other_content, so equal falls from 2 to 1
  // and the differences add up to 4.
  EXPECT_EQ(f.Counts, (std::map<std::string, int64_t>{
                          {"equal", 1}, {"missing", 1}, {"only_on_device", 1}, {"other_size", 1}, {"other_content", 1}}));
  ASSERT_EQ(f.DifferenceCount, 4);
  bool sawContent = false;
  for (const auto& d : f.Differences) {
    if (d.Kind != "other_content") continue;
    sawContent = true;
    EXPECT_EQ(d.Path, "sub/flipped.bin");
    EXPECT_EQ(d.LocalSize, 4);
  }
  EXPECT_TRUE(sawContent);
}

// A copy folder that does not exist is a result and not an error: the job ends as done, with both
// scanned files missing.
TEST_F(NginxCopyJobsTest, NoCopyOnTheDeviceIsEveryFileMissing) {
  Scanned({{"a", "1"}, {"b/c", "22"}});
  devicePath_ = "/not/there";
  auto jobs = Jobs();
  auto job = jobs->StartVerify(kFolder, false);
  ASSERT_TRUE(job);
  CopyJob ended = Ended(*jobs, job->ID);
  EXPECT_EQ(ended.State, job_state::kDone);
  EXPECT_EQ(ended.Counts, (std::map<std::string, int64_t>{{"missing", 2}}));
}

}  // namespace
}  // namespace halvo::copy
