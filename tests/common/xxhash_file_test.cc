/*
 * Checks the hex digest of a file's content against known values, the library's one-shot XXH64
 * and, where present, the xxhsum tool. The files are written into a temporary directory that
 * belongs to one test. The later tests cover the exact error texts, the number of open descriptors
 * after repeated failures, and the cancelling of a read from another thread.
 */
#include "common/xxhash_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <future>
#include <random>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::TempDir;

TEST(XXHashTest, KnownDigests) {
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // The digest is 16 hex digits with leading zeros. Printed without padding, the last case would
  // shrink to the 14 digits "ee03470e6cd28e".
  const Case kCases[] = {
      {"empty file", "", "ef46db3751d8e999"},
      {"abc", "abc", "44bc2cf5ad770999"},
      {"leading zero byte of the digest is kept", "file-94", "00ee03470e6cd28e"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = XXHash(dir.WriteFile("f", c.content));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

std::string Hex(uint64_t v) {
  // Sixteen digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Streaming must give the digest of the whole content for sizes around and
// across the read-buffer boundaries, also when the status after the read is
// asked for (a short read then ends the file when the status agrees).
TEST(XXHashTest, StreamingMatchesOneShotDigest) {
  // The fixed seed gives the same bytes on every run, so a failing size can be repeated.
  std::mt19937 gen(7);
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (auto& ch : data) ch = static_cast<char>(gen());
  // XXH64 consumes input in 32-byte stripes and treats shorter input separately, hence 31, 32 and
  // 33. The last size, 3145735 bytes, ends 7 bytes past a whole MiB.
  const size_t kSizes[] = {0, 1, 31, 32, 33, 256 * 1024 - 1, 512 * 1024, 512 * 1024 + 1, 1024 * 1024, data.size()};
  TempDir dir;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string path = dir.WriteFile("f", data.substr(0, size));
    auto got = XXHash(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, Hex(XXH64(data.data(), size, 0)));
    struct stat after {};
    auto withStatus = XXHashAt(AT_FDCWD, path, path, &after);
    ASSERT_TRUE(withStatus) << withStatus.error().text();
    EXPECT_EQ(*withStatus, *got);
    EXPECT_EQ(after.st_size, static_cast<off_t>(size));
  }
}

// A cross-check against the command-line tool, where it is installed.
TEST(XXHashTest, AgreesWithXxhsum) {
  TempDir dir;
  std::string path = dir.WriteFile("some file", std::string(100000, 'x') + "tail");
  // The quotes keep the space in the file name within one argument; -H1 selects the 64-bit XXH64.
  std::string command = "xxhsum -H1 '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char out[64] = {};
  // popen() succeeds once a shell starts, even when the tool does not exist. The missing first
  // line of output is what shows that.
  if (!pipe || std::fgets(out, sizeof out, pipe.get()) == nullptr) GTEST_SKIP() << "xxhsum is not installed";
  auto got = XXHash(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(out).substr(0, 16), *got);
}

// The count includes ".", ".." and the descriptor opendir() itself uses, so it is meaningful only
// in comparison with another count taken the same way.
int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(XXHashTest, ErrorsAndNoLeakedDescriptors) {
  TempDir dir;
  std::string file = dir.WriteFile("f", "content");
  std::string missing = dir.Join("missing");
  std::string link = dir.Join("link");
  std::filesystem::create_symlink(file, link);
  int before = OpenFdCount();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(XXHash(file));
    auto m = XXHash(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "open " + missing + ": No such file or directory");
    // A directory can be opened for reading; it is the read that fails, so the text starts with
    // "read" and not "open".
    auto d = XXHash(dir.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "read " + dir.path() + ": Is a directory");
    auto l = XXHash(link);
    ASSERT_FALSE(l) << "a link is not followed";
    EXPECT_EQ(l.error().text(), "open " + link + ": Too many levels of symbolic links");
  }
  EXPECT_EQ(OpenFdCount(), before);
}

// A read that would never end (a file that keeps growing; /dev/zero here)
// ends as soon as the run's context is done.
TEST(XXHashTest, AnEndlessReadEndsWhenTheContextIsDone) {
  Context ctx = Context::Background().WithCancel();
  // The counter may already hold bytes from earlier hashing, so progress is measured as a
  // difference.
  const uint64_t before = XXHashBytesRead();
  std::promise<Result<std::string>> result;
  auto done = result.get_future();
  std::thread hashing([&] { result.set_value(XXHashAt(AT_FDCWD, "/dev/zero", "/dev/zero", nullptr, &ctx)); });
  // More than 8 MiB read proves that the thread is inside its read loop, so Cancel() interrupts a
  // running read and not one yet to start.
  EXPECT_TRUE(halvo::testing::Eventually([&] { return XXHashBytesRead() - before > (8u << 20); }));
  ctx.Cancel();
  // join() has no timeout; waiting on the future first puts a limit on how long the read may take
  // to notice.
  ASSERT_EQ(done.wait_for(testing::Scaled(std::chrono::seconds(10))), std::future_status::ready);
  hashing.join();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Error::Kind::kCanceled)) << r.error().text();
}

}  // namespace
}  // namespace halvo
