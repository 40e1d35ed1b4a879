// The hash cache's file: what survives a save and a load, and every kind of
// bad file that must be ignored whole; and the scrub's choice.
#include "agent/backup/hash_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "agent/backup/hash_cache_format.h"
#include "agent/backup/hash_cache_store.h"
#include "common/fs_walk.h"
#include "common/xxhash_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace halvo {
namespace {

using testing::LogCapture;
using testing::RunWithoutFilePrivileges;
using testing::TempDir;

// The tests never create this folder; it is only the name a cache is saved under and checked
// against.
const std::string kFolder = "/home/u/Docs";

// Writes every field of each entry in the order ForEach gives them, so equal dumps also mean equal
// order.
std::string Dump(const HashCache& cache) {
  std::string out;
  cache.ForEach([&](const HashCache::Entry& e) {
    out += std::string(e.path) + " " + std::to_string(e.identity.size) + " " + std::to_string(e.identity.mtimeNs) +
           " " + std::to_string(e.identity.ctimeNs) + " " + std::to_string(e.identity.inode) + " " +
           std::to_string(e.identity.device) + " " + HashText(e.hash) + (e.racy ? " racy" : "") + "\n";
  });
  return out;
}

// Entries that try the encoding's corners: shared and unshared beginnings,
// an empty path, times and inodes going down as well as up, a device change
// and back, extreme values, racy and trusted.
void Fill(HashCache& cache) {
  // The order of these calls matters, as the corners lie between neighbours: the second path
  // shares "a/b/" with the first, and the third entry's device 7 stands between entries with 2049.
  cache.Add("a/b/c.txt", {10, 1'700'000'000'123'456'789, 1'700'000'000'223'456'789, 500, 2049}, 0xfedcba9876543210, false);
  cache.Add("a/b/d.txt", {0, 1'600'000'000'000'000'000, 1'600'000'000'000'000'000, 12, 2049}, 0, true);
  cache.Add("a/x", {INT64_MAX, -5, INT64_MIN, UINT64_MAX, 7}, UINT64_MAX, false);
  cache.Add("", {1, 0, 0, 0, 2049}, 1, false);
  cache.Add("zz/\xc3\xa9t\xc3\xa9", {3, 3, 3, 3, 2049}, 3, true);
}

TEST(HashCacheFormatTest, EveryFieldSurvivesASaveAndALoad) {
  HashCache cache;
  Fill(cache);
  std::string text = EncodeHashCache(kFolder, cache);
  HashCache loaded;
  auto r = DecodeHashCache(text, kFolder, loaded);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Dump(loaded), Dump(cache));
  EXPECT_EQ(loaded.size(), 5u);
  // Encoding the loaded cache must give the same bytes, which would also show a difference that
  // Dump does not print.
  EXPECT_EQ(EncodeHashCache(kFolder, loaded), text);
}

// A cache written piece by piece is the same text as the whole encoding,
// in pieces of bounded size however many entries it has.
TEST(HashCacheFormatTest, TheStreamedEncodingIsTheWholeTextInBoundedPieces) {
  for (int entries : {0, 5, 40000}) {
    HashCache cache;
    if (entries == 5) Fill(cache);
    for (int i = 0; entries > 5 && i < entries; ++i) {
      cache.Add("folder-" + std::to_string(i % 97) + "/file-" + std::to_string(i), {i, i, i, uint64_t(i), 2049},
                uint64_t(i) * 0x9e3779b97f4a7c15, i % 3 == 0);
    }
    std::string joined;
    size_t pieces = 0, largest = 0;
    EncodeHashCache(kFolder, cache, [&](std::string_view piece) {
      joined.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
    });
    const std::string whole = EncodeHashCache(kFolder, cache);
    EXPECT_EQ(joined, whole) << entries;
    EXPECT_LE(largest, size_t{300} << 10) << entries;
    if (entries == 40000) {
      EXPECT_GT(pieces, 2u);
    }
    HashCache loaded;
    ASSERT_TRUE(DecodeHashCache(joined, kFolder, loaded)) << entries;
    EXPECT_EQ(Dump(loaded), Dump(cache)) << entries;
  }
}

TEST(HashCacheFormatTest, HashTextIsXXHashsRendering) {
  TempDir dir;
  // Takes a hash from a real file, so HashText and ParseHashText are held to what XXHash itself
  // writes and not merely to each other.
  auto hash = XXHash(dir.WriteFile("f", "some content"));
  ASSERT_TRUE(hash);
  auto value = ParseHashText(*hash);
  ASSERT_TRUE(value);
  EXPECT_EQ(HashText(*value), *hash);
  EXPECT_EQ(HashText(0x00ff), "00000000000000ff");
  // In turn: nothing, 15 digits, capital letters, a letter that is no hex digit, and 17 digits.
  // Only exactly 16 lower-case digits will do.
  for (const char* bad : {"", "00000000000000f", "00000000000000FF", "00000000000000fg", "00000000000000ff0"}) {
    EXPECT_FALSE(ParseHashText(bad)) << bad;
  }
}

// Sets the checksum at the end of `text` to fit what comes before it.
std::string Resealed(std::string text) {
  // The last 8 bytes hold the hash of everything before them, lowest byte first. `text` must have
  // at least 8 bytes, or the subtraction wraps around.
  const uint64_t sum = XXHashOf(std::string_view(text).substr(0, text.size() - 8));
  for (int i = 0; i < 8; ++i) text[text.size() - 8 + static_cast<size_t>(i)] = static_cast<char>(sum >> (8 * i));
  return text;
}

TEST(HashCacheStoreTest, AnyBadCacheIsIgnoredWholeWithOneInformationLine) {
  HashCache good;
  Fill(good);
  const std::string valid = EncodeHashCache(kFolder, good);
  const size_t formatAt = 16;
  const size_t firstEntryAt = 16 + 4 + 4 + kFolder.size() + 8;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string reason;  // a regular expression
  };
  auto write = [](const std::string& text) {
    return [text](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
  };
  auto withFormat = [&](uint32_t format) {
    std::string t = valid;
    for (int i = 0; i < 4; ++i) t[formatAt + static_cast<size_t>(i)] = static_cast<char>(format >> (8 * i));
    return Resealed(t);
  };
  std::string flipped = valid;
  flipped[firstEntryAt + 3] ^= 0x01;
  std::string badFlags = valid;
  badFlags[firstEntryAt] = static_cast<char>(0x80);
  HashCache one;
  one.Add("a", {}, 1, false);
  std::string extraBytes = EncodeHashCache(kFolder, one);
  extraBytes.insert(extraBytes.size() - 8, "x");
  // Two entries, p1 and p2, their second made p1 too: it shares "p" with
  // the first, and its own byte '2' is the only one in the entries.
  HashCache two;
  two.Add("p1", {}, 0, false);
  two.Add("p2", {}, 0, false);
  std::string twice = EncodeHashCache(kFolder, two);
  ASSERT_EQ(std::count(twice.begin() + static_cast<ptrdiff_t>(firstEntryAt), twice.end() - 8, '2'), 1);
  twice[twice.find('2', firstEntryAt)] = '1';

  const Case kCases[] = {
      {"missing", [](const std::string&) {}, "there is none yet"},
      {"empty", write(""), "the file is empty"},
      {"garbage", write("key: value\nnot a cache\n"), "not a hash cache file"},
      {"cut in the header", write(valid.substr(0, 18)), "cut short in its header"},
      {"truncated", write(valid.substr(0, valid.size() - 5)), R"(its checksum does not match \(damaged or cut short\))"},
      {"one bit changed", write(flipped), R"(its checksum does not match \(damaged or cut short\))"},
      {"older format", write(withFormat(0)), "of format 0, not 1"},
      {"newer format", write(withFormat(2)), R"(written by a newer version of the agent \(format 2\))"},
      {"other folder", write(EncodeHashCache("/home/u/Other", good)), "written for the folder /home/u/Other"},
      {"damaged entry, resealed", write(Resealed(badFlags)), "damaged entry 1"},
      {"bytes after the entries, resealed", write(Resealed(extraBytes)), "damaged: bytes after the last entry"},
      {"a path twice, resealed", write(Resealed(twice)), "damaged: a path stored twice"},
      // What lies in the cache's place is never waited on nor read whole.
      {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); },
       ".* is not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ".* is not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "open .*: Too many levels of symbolic links"},
      {"a link to a good cache",
       [&](const std::string& p) {
         write(valid)(p + ".real");
         std::filesystem::create_symlink(p + ".real", p);
       },
       "open .*: Too many levels of symbolic links"},
      {"larger than 512 MiB (sparse)",
       [](const std::string& p) {
         std::ofstream{p};
         std::filesystem::resize_file(p, (512u << 20) + 1);
       },
       ".* is larger than 536870912 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir config;
    LogCapture log;
    const std::string path = HashCachePath(config.path(), kFolder);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    c.make(path);
    HashCache into;
    into.Add("left over", {}, 1, false);
    auto r = LoadHashCache(config.path(), kFolder, into);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error().text(), std::regex(c.reason))) << r.error().text();
    EXPECT_EQ(into.size(), 0u);
    EXPECT_TRUE(std::regex_search(log.Out(), std::regex("^\\S+ \\S+ INFO:  not using the hash cache of folder " +
                                                        kFolder + ": " + c.reason + "; hashing every file\n$")))
        << log.Out();
    EXPECT_EQ(log.Err(), "");
  }
}

TEST(HashCacheStoreTest, AnUnreadableCacheIsIgnored) {
  TempDir config;
  HashCache good;
  Fill(good);
  ASSERT_TRUE(SaveHashCache(config.path(), kFolder, good));
  ASSERT_EQ(::chmod(HashCachePath(config.path(), kFolder).c_str(), 0), 0);
  LogCapture log;
  Result<void> r;
  HashCache into;
  // Root may read a file of mode 0, so the load runs without that privilege; otherwise the test
  // would fail when run as root.
  ASSERT_TRUE(RunWithoutFilePrivileges([&] { r = LoadHashCache(config.path(), kFolder, into); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + HashCachePath(config.path(), kFolder) + ": Permission denied");
  EXPECT_EQ(into.size(), 0u);
}

TEST(HashCacheStoreTest, SavedCacheLoadsBackAndAReadOnlyFolderKeepsTheOldOne) {
  TempDir config;
  HashCache good;
  Fill(good);
  ASSERT_TRUE(SaveHashCache(config.path(), kFolder + "//", good));  // the clean path names the file
  HashCache loaded;
  ASSERT_TRUE(LoadHashCache(config.path(), kFolder, loaded));
  EXPECT_EQ(Dump(loaded), Dump(good));
  struct stat st {};
  ASSERT_EQ(::stat(HashCachePath(config.path(), kFolder).c_str(), &st), 0);
  // Only the owner may read or write the saved cache.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The config folder is opened to other users so that the unprivileged save can get as far as
  // hash-cache. There mode 0555 forbids new files, so it fails at creating its temporary file.
  ASSERT_EQ(::chmod(config.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config.Join("hash-cache").c_str(), 0555), 0);
  LogCapture log;
  HashCache other;
  other.Add("x", {}, 5, false);
  Result<void> r;
  ASSERT_TRUE(RunWithoutFilePrivileges([&] { r = SaveHashCache(config.path(), kFolder, other); }));
  ASSERT_FALSE(r);
  EXPECT_NE(log.Err().find("ERROR: failed to save the hash cache of folder " + kFolder + ": create temporary file for "),
            std::string::npos)
      << log.Err();
  // The old file is still whole, because the new content never took its place.
  ASSERT_TRUE(LoadHashCache(config.path(), kFolder, loaded));
  EXPECT_EQ(Dump(loaded), Dump(good));
  // One file in the folder means the failed save left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.Join("hash-cache")), {}), 1);
}

// The transfer's view of the saved cache: the identities of the listed files
// only, by their paths in the list; nothing from a cache that is not there
// or is damaged.
TEST(HashCacheStoreTest, CachedIdentitiesAreThoseOfTheListedFiles) {
  TempDir config;
  HashCache saved;
  Fill(saved);
  ASSERT_TRUE(SaveHashCache(config.path(), kFolder, saved));
  const TextMap<std::string> listed = {
      {"a/x", "/b/a/x"}, {"a/b/c.txt", "/b/a/b/c.txt"}, {"", "/b/"}, {"not/cached", "/b/not/cached"}};

  HashedIdentities known = CachedIdentities(config.path(), kFolder, listed);
  EXPECT_EQ(known.size(), 3u);
  struct Case {
    std::string path;
    std::optional<FileIdentity> identity;
  };
  const std::vector<Case> cases = {
      {"a/x", FileIdentity{INT64_MAX, -5, INT64_MIN, UINT64_MAX, 7}},
      {"a/b/c.txt", FileIdentity{10, 1'700'000'000'123'456'789, 1'700'000'000'223'456'789, 500, 2049}},
      {"", FileIdentity{1, 0, 0, 0, 2049}},
      {"not/cached", std::nullopt},  // listed, not in the cache
      {"a/b/d.txt", std::nullopt},   // in the cache, not listed
  };
  for (const auto& c : cases) {
    const FileIdentity* got = known.Find(c.path);
    ASSERT_EQ(got != nullptr, c.identity.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(*got, *c.identity) << c.path;
    }
  }

  EXPECT_EQ(CachedIdentities(config.path(), "/other/folder", listed).size(), 0u);
  std::string text = EncodeHashCache(kFolder, saved);
  text[text.size() - 1] ^= 0x01;  // the checksum no longer fits
  {
    std::ofstream(HashCachePath(config.path(), kFolder), std::ios::binary | std::ios::trunc) << text;
  }
  HashedIdentities none = CachedIdentities(config.path(), kFolder, listed);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.Find("a/x"), nullptr);
}

TEST(HashCacheStoreTest, DistrustedEntriesAreSavedRacyAndTheRestAsTheyWere) {
  TempDir config;
  HashCache saved;
  Fill(saved);
  ASSERT_TRUE(SaveHashCache(config.path(), kFolder, saved));
  DistrustCachedHashes(config.path(), kFolder, {"a/x", "not/cached"});
  HashCache loaded;
  ASSERT_TRUE(LoadHashCache(config.path(), kFolder, loaded));
  HashCache expected;
  Fill(expected);
  auto x = expected.EntryAt(*expected.IndexOf("a/x"));
  expected.Add("a/x", x.identity, x.hash, true);
  EXPECT_EQ(Dump(loaded), Dump(expected));
}

// Stats of `n` unchanged files of `size` bytes, seen and then looked up as
// the two walks do, or (`oneCall`) as the settling walk does, 32 at a time;
// the count the scrub took.
int64_t ScrubbedOf(HashCacheOptions options, int n, int64_t size, bool oneCall) {
  HashCache cache(options);
  struct stat st {};
  st.st_size = size;
  for (int i = 0; i < n; ++i) {
    st.st_ino = static_cast<ino_t>(i + 1);
    cache.Add("f" + std::to_string(i), FileIdentity::Of(st), 42, false);
  }
  cache.BeginScan();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("f" + std::to_string(i));
  int64_t known = 0;
  if (oneCall) {
    std::vector<KnownHashes::Sighting> batch(32);
    for (int at = 0; at < n; at += 32) {
      const int count = std::min(32, n - at);
      for (int i = 0; i < count; ++i) {
        batch[i].relativePath = names[at + i];
        batch[i].st = st;
        batch[i].st.st_ino = static_cast<ino_t>(at + i + 1);
      }
      cache.SeenKnown(batch.data(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) known += batch[i].known ? 1 : 0;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      st.st_ino = static_cast<ino_t>(i + 1);
      cache.Seen(names[i], st);
    }
    std::string hash;
    for (int i = 0; i < n; ++i) known += cache.Known(names[i], hash) ? 1 : 0;
  }
  EXPECT_EQ(known + cache.scrubbed(), n);
  EXPECT_EQ(cache.hits(), known);
  return cache.scrubbed();
}

TEST(HashCacheScrubTest, TakesAboutOnePercentAtLeastOneWithinItsBytes) {
  for (bool oneCall : {false, true}) {
    SCOPED_TRACE(oneCall ? "sizes and hashes in one call" : "sizes, then hashes");
    HashCacheOptions o;
    o.seed = 3;
    EXPECT_EQ(ScrubbedOf(o, 5000, 100, oneCall), 50);
    EXPECT_EQ(ScrubbedOf(o, 3, 100, oneCall), 1);
    EXPECT_EQ(ScrubbedOf(o, 5000, 1 << 20, oneCall), 4);      // 4 MiB of 1 MiB files
    EXPECT_EQ(ScrubbedOf(o, 10, (4 << 20) + 1, oneCall), 0);  // none fits
    o.scrubBytes = -1;
    EXPECT_EQ(ScrubbedOf(o, 100, 0, oneCall), 0);
  }
}

// The one walk of a scan with the cache: a file whose status changed after
// the walk listed it but before it was looked at is stat'ed as it is then,
// so the cache does not take it and it is read; the others are not.
TEST(HashCacheWalkTest, AFileChangedBetweenTheListingAndItsLookIsRead) {
  TempDir dir;
  dir.WriteFile("a", "alpha");
  dir.WriteFile("sub/b", "bravo");
  dir.WriteFile("sub/c", "charlie");
  HashCacheOptions options;
  options.scrubBytes = -1;
  // The files were written an hour before the scans, as far as the cache sees.
  options.realtime = [] {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return (static_cast<int64_t>(t.tv_sec) + 3600) * 1'000'000'000 + t.tv_nsec;
  };
  auto cache = std::make_unique<HashCache>(options);
  auto scan = [&](const std::function<void(const std::string&)>& beforeLook, std::vector<std::string>* read) {
    // What the last scan stored, as the next run loads it.
    auto loaded = std::make_unique<HashCache>(options);
    cache->ForEach([&](const HashCache::Entry& e) { loaded->Add(e.path, e.identity, e.hash, e.racy); });
    cache = std::move(loaded);
    cache->BeginScan();
    FileSizeMap sizes;
    FileHashMap hashes;
    FilesToRead toRead;
    EXPECT_TRUE(FileSizesSettlingHashes(Context::Background(), dir.path(), 2, beforeLook, sizes, hashes, toRead,
                                        nullptr, cache.get()));
    if (read) {
      for (uint32_t i : toRead) read->emplace_back(sizes.key(i));
      std::sort(read->begin(), read->end());
    }
    EXPECT_TRUE(HashFilesToRead(Context::Background(), dir.path(), 2, nullptr, sizes, toRead, hashes, cache.get()));
    return hashes;
  };
  std::vector<std::string> read;
  scan(nullptr, &read);
  EXPECT_EQ(read, (std::vector<std::string>{"a", "sub/b", "sub/c"}));
  read.clear();
  scan(nullptr, &read);
  EXPECT_EQ(read, std::vector<std::string>{});

  const std::string b = dir.Join("sub/b");
  read.clear();
  FileHashMap hashes = scan([&](const std::string& path) {
    // Same size; the status-change time moves whatever the modification time says.
    if (path == b) std::ofstream(b, std::ios::trunc) << "BRAVO";
  }, &read);
  EXPECT_EQ(read, std::vector<std::string>{"sub/b"});
  EXPECT_EQ(hashes.at("sub/b"), *XXHash(b));
  EXPECT_EQ(hashes.at("a"), *XXHash(dir.Join("a")));
  EXPECT_EQ(hashes.size(), 3u);
}

}  // namespace
}  // namespace halvo
