// Runs over a folder with its hash cache: what each run reads of the files'
// content (the bytes XXHash was given) and what it sends in the server check.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/backup/hash_cache_store.h"
#include "agent/events/catalogue.h"
#include "backup_fixture.h"
#include "common/xxhash_file.h"

namespace halvo {
namespace {

using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

constexpr int64_t kHourNs = int64_t{3600} * 1'000'000'000;

int64_t RealNowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Sent {
  nlohmann::json sizes;
  nlohmann::json hashes;
  uint64_t bytesRead = 0;  // of file content, by the run
};

// A device that wants no file, so every run ends after its server check,
// whose inventories the test reads back.
class ScanCacheTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // The files a test writes are seconds old; the runs see them an hour
    // later, unless a test moves the clock of file times back to now.
    hashCacheOptions_.realtime = [this] { return RealNowNs() + clockOffsetNs_.load(); };
    hashCacheOptions_.scrubBytes = -1;
    hashCacheOptions_.seed = 7;
    Rebuild();
    device_.SetRoute([](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method == "POST" && r.path == "/v2/files/backup/client-1") {
        return Json(200, R"({"data":{"backup_folder_path":"/b","client_folder_path":"x",)"
                         R"("client_folder_file_transfer_list":{}}})");
      }
      if (r.method == "PUT" && r.path == "/v2/files/backup/client-1") return Json(200, R"({"data":{}})");
      return std::nullopt;
    });
    folder_ = data_.path();
    // Sizes whose sums are none of them, so the bytes read name the files read.
    for (const auto& [rel, size] : kFiles) data_.WriteFile(rel, std::string(size, static_cast<char>('a' + size % 26)));
  }

  Sent RunOnce() {
    const size_t before = device_.Requests().size();
    const uint64_t read = XXHashBytesRead();
    Context ctx = WithProperties(Context::Background(), {{"triggered_by", "test"}});
    auto r = service_->StartBackupAndSync(ctx, folder_, "/b", true, false);
    Sent sent;
    sent.bytesRead = XXHashBytesRead() - read;
    EXPECT_TRUE(r) << r.error().text();
    auto requests = device_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& q = requests[i];
      if (q.method == "POST" && q.Query().find("prepare_only=false") != std::string::npos) {
        auto body = nlohmann::json::parse(q.body);
        sent.sizes = body["client_folder_file_sizes"];
        sent.hashes = body["client_folder_file_hashes"];
      }
    }
    return sent;
  }

  // What a full read of the folder gives, to compare runs with.
  nlohmann::json TrueHashes() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder_)) {
      if (!e.is_regular_file()) continue;
      auto h = XXHash(e.path().string());
      out[std::filesystem::relative(e.path(), folder_).string()] = h ? *h : "?";
    }
    return out;
  }

  std::string CachePath() const { return HashCachePath(config_.path(), folder_); }

  int Count(const std::string& text) const {
    const std::string all = Logged();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  const std::vector<std::pair<std::string, size_t>> kFiles = {
      {"a", 1000}, {"b/c", 2100}, {"b/d", 3300}, {".hidden", 4700}};
  static constexpr size_t kTotal = 1000 + 2100 + 3300 + 4700;
  std::atomic<int64_t> clockOffsetNs_{kHourNs};
  std::string folder_;
};

TEST_F(ScanCacheTest, SecondRunOverAnUnchangedTreeReadsNoContentAndSendsTheSameInventory) {
  Sent first = RunOnce();
  EXPECT_EQ(first.bytesRead, kTotal);
  EXPECT_EQ(first.hashes, TrueHashes());
  EXPECT_TRUE(std::filesystem::is_regular_file(CachePath()));
  EXPECT_EQ(Count("not using the hash cache of folder " + folder_ + ": there is none yet; hashing every file"), 1);

  struct stat saved {};
  ASSERT_EQ(::stat(CachePath().c_str(), &saved), 0);
  Sent second = RunOnce();
  EXPECT_EQ(second.bytesRead, 0u);
  struct stat kept {};
  ASSERT_EQ(::stat(CachePath().c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, saved.st_ino);  // a cache found as it was is not written again
  EXPECT_EQ(second.sizes, first.sizes);
  EXPECT_EQ(second.hashes, first.hashes);
  auto end = events_->Named("client:run_backup_end");
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[1].properties["client_folder_count"], "4");
  EXPECT_EQ(end[1].properties["client_folder_size"], std::to_string(kTotal));
  EXPECT_EQ(Count("ERROR: "), 0);
}

TEST_F(ScanCacheTest, AServiceStartedAgainKeepsUsingTheCache) {
  Sent first = RunOnce();
  Rebuild();
  Sent second = RunOnce();
  EXPECT_EQ(second.bytesRead, 0u);
  EXPECT_EQ(second.hashes, first.hashes);
}

void SetMtime(const std::string& path, const struct timespec& mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST_F(ScanCacheTest, EachChangeOfIdentityMakesExactlyThatFileReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    size_t readAfter;  // bytes the run after the change reads
  };
  const std::string other(3300, 'Z');
  const Case kCases[] = {
      {"size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "+"; }, 3301},
      {"mtime only", [](const std::string& p) {
         auto m = MtimeOf(p);
         m.tv_sec -= 100;
         SetMtime(p, m);
       }, 3300},
      {"content rewritten, size and mtime restored", [&](const std::string& p) {
         auto m = MtimeOf(p);
         std::ofstream(p, std::ios::trunc) << other;
         SetMtime(p, m);
       }, 3300},
      {"replaced by rename", [&](const std::string& p) {
         auto m = MtimeOf(p);
         std::ofstream(p + ".new") << other;
         SetMtime(p + ".new", m);
         std::filesystem::rename(p + ".new", p);
       }, 3300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(CachePath());
    data_.WriteFile("b/d", std::string(3300, 'd'));
    RunOnce();
    ASSERT_EQ(RunOnce().bytesRead, 0u);

    c.change(data_.Join("b/d"));
    Sent after = RunOnce();
    EXPECT_EQ(after.bytesRead, c.readAfter);
    EXPECT_EQ(after.hashes, TrueHashes());
    EXPECT_EQ(after.sizes["b/d"], c.readAfter);
    EXPECT_EQ(RunOnce().bytesRead, 0u);
  }
}

// A file written in the same tick as it was hashed keeps its times, so an
// entry whose times are that recent is never trusted, only stored.
TEST_F(ScanCacheTest, AFileHashedWithinTheRacyWindowIsReadAgainNextTime) {
  RunOnce();
  data_.WriteFile("b/d", std::string(3300, 'Q'));
  clockOffsetNs_ = 0;  // the run starts as the file was written
  Sent touched = RunOnce();
  EXPECT_EQ(touched.bytesRead, 3300u);
  EXPECT_EQ(touched.hashes, TrueHashes());

  clockOffsetNs_ = kHourNs;
  Sent later = RunOnce();
  EXPECT_EQ(later.bytesRead, 3300u);  // unchanged, but its entry was racy
  EXPECT_EQ(later.hashes, TrueHashes());
  EXPECT_EQ(RunOnce().bytesRead, 0u);
}

TEST_F(ScanCacheTest, ABadCacheIsIgnoredWholeAndWrittenAgain) {
  RunOnce();
  std::ofstream(CachePath(), std::ios::trunc) << "not a cache at all";
  Sent ignored = RunOnce();
  EXPECT_EQ(ignored.bytesRead, kTotal);
  EXPECT_EQ(ignored.hashes, TrueHashes());
  EXPECT_EQ(Count("INFO:  not using the hash cache of folder " + folder_ + ": not a hash cache file; hashing every file"),
            1);
  EXPECT_EQ(RunOnce().bytesRead, 0u);
}

TEST_F(ScanCacheTest, ACacheThatCannotBeSavedCostsOneErrorLineAndNothingElse) {
  std::filesystem::create_directories(config_.path());
  std::ofstream(config_.Join("hash-cache")) << "a file where the caches' folder belongs";
  Sent sent = RunOnce();
  EXPECT_EQ(sent.hashes, TrueHashes());
  EXPECT_EQ(Count("ERROR: "), 1);
  EXPECT_EQ(Count("ERROR: failed to save the hash cache of folder " + folder_ + ": "), 1);
  EXPECT_EQ(events_->Named("client:run_backup_error").size(), 0u);
  EXPECT_EQ(RunOnce().bytesRead, kTotal);
}

// The stale entry: the cache has the file's identity as it is now, with
// another hash, as after a change that the file system's times did not show.
void PlantStaleEntry(const std::string& configFolder, const std::string& folder, const std::string& rel) {
  HashCache cache;
  ASSERT_TRUE(LoadHashCache(configFolder, folder, cache));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + rel).c_str(), &st), 0);
  cache.Add(rel, FileIdentity::Of(st), 0x0123456789abcdefULL, false);
  ASSERT_TRUE(SaveHashCache(configFolder, folder, cache));
}

TEST_F(ScanCacheTest, TheScrubFindsAPlantedStaleEntryAndTheRunHashesEverything) {
  RunOnce();
  PlantStaleEntry(config_.path(), folder_, "b/d");
  hashCacheOptions_.scrubShare = 1;
  hashCacheOptions_.scrubBytes = 1 << 20;
  Rebuild();
  Sent scrubbed = RunOnce();
  EXPECT_EQ(scrubbed.hashes, TrueHashes());
  EXPECT_EQ(scrubbed.bytesRead, 2 * kTotal);  // every file scrubbed, then every file again
  EXPECT_EQ(Count("ERROR: hash cache entry for " + folder_ + "/b/d was stale; hashing every file of the folder again\n"),
            1);
  EXPECT_EQ(Count("ERROR: "), 1);

  hashCacheOptions_.scrubBytes = -1;
  Rebuild();
  Sent after = RunOnce();
  EXPECT_EQ(after.bytesRead, 0u);
  EXPECT_EQ(after.hashes, TrueHashes());
}

TEST_F(ScanCacheTest, TheDefaultScrubReadsAtLeastOneFile) {
  for (const auto& [rel, size] : kFiles) {
    if (rel != "a") std::filesystem::remove(data_.Join(rel));
  }
  RunOnce();
  PlantStaleEntry(config_.path(), folder_, "a");
  hashCacheOptions_ = HashCacheOptions{};
  hashCacheOptions_.realtime = [] { return RealNowNs() + kHourNs; };
  Rebuild();
  Sent sent = RunOnce();
  EXPECT_EQ(sent.hashes, TrueHashes());
  EXPECT_EQ(Count("hash cache entry for " + folder_ + "/a was stale"), 1);
}

TEST_F(ScanCacheTest, RemovingTheFolderRemovesItsCacheAndStoppingKeepsIt) {
  RunOnce();
  ASSERT_TRUE(std::filesystem::exists(CachePath()));
  ASSERT_TRUE(service_->StopBackup(folder_, true));
  EXPECT_TRUE(std::filesystem::exists(CachePath()));
  ASSERT_TRUE(service_->StopBackup(folder_ + "/", false));
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
  EXPECT_EQ(Count("ERROR: "), 0);
}

}  // namespace
}  // namespace halvo
