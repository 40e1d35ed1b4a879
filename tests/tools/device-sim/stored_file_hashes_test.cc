// XXH64 as the client writes it, and the cache that spares a second run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "stored_file_hashes.h"
#include "support/temp_dir.h"

namespace halvo::device_sim {
namespace {

TEST(StoredFileHashesTest, KnownDigests) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  const Case kCases[] = {
      {"empty", "", "ef46db3751d8e999"},
      {"hello line", "hello\n", "e4c191d091bd8853"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hash = HashFile(dir.WriteFile("f", c.content));
    ASSERT_TRUE(hash) << hash.error().text();
    EXPECT_EQ(*hash, c.want);
  }
  EXPECT_FALSE(HashFile(dir.Join("missing")));
}

TEST(StoredFileHashesTest, CacheHashesAgainOnlyWhenTheFileChanged) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("f", "one");
  StoredFileHashes hashes;
  auto hashOf = [&] {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return *hashes.Hash(path, st);
  };
  std::string first = hashOf();
  EXPECT_EQ(hashOf(), first);
  EXPECT_EQ(hashes.computed(), 1u);

  std::ofstream(path, std::ios::binary) << "two";  // same size, new time
  EXPECT_NE(hashOf(), first);
  EXPECT_EQ(hashes.computed(), 2u);

  // Renamed into place, as uploads are: a new inode even with an equal time.
  std::string other = dir.WriteFile("g", "one");
  struct stat st {};
  ::lstat(path.c_str(), &st);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, other.c_str(), times, 0);
  std::filesystem::rename(other, path);
  EXPECT_EQ(hashOf(), first);
  EXPECT_EQ(hashes.computed(), 3u);
}

}  // namespace
}  // namespace halvo::device_sim
