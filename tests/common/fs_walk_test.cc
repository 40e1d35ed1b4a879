/*
 * Builds small folder trees in temporary directories and checks what the concurrent file walk and
 * the functions on top of it make of them. The first tests fix the walk itself: its order, what it
 * leaves out, its limit on parallel work, cancellation and its habit of reporting a bad file and
 * going on. The inventory tests then check the size and hash maps, including hashes that are
 * already known and the two-step form in which a walk lists what is still to be read and a later
 * call reads it. The last tests cover relative paths and the listing of folders.
 */
#include "common/fs_walk.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/xxhash_file.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::RunWithoutFilePrivileges;
using testing::StderrCapture;
using testing::TempDir;

// The lines of the walk's standard-error output, each checked for its date
// and time header and returned without it.
std::vector<std::string> DiagnosticLines(const std::string& text) {
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at line feeds. A last line without one is recorded as a failure but still taken, and
  // moving `start` beyond the end then finishes the loop.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in: " << text;
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    // Without a match there is no group 1, so the line is returned whole and shows up in the
    // caller's comparison.
    lines.push_back(m.size() > 1 ? m[1].str() : line);
    start = end + 1;
  }
  return lines;
}

// Paths in the order the processor saw them; with one slot that is the walk order.
std::vector<std::string> ProcessedInOrder(const std::string& folder) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The limit of one is what makes the recorded order meaningful, since with more slots files
  // could finish in another order. The checks inside hold for each file in the tests that use this
  // helper: the path and the entry agree, and only regular files arrive.
  auto r = processFilesConcurrently(Context::Background(), folder, 1,
                                    [&](const std::string& path, const DirEntry& entry) -> Result<void> {
                                      EXPECT_EQ(path, entry.path);
                                      EXPECT_EQ(entry.type, EntryType::kRegular);
                                      std::lock_guard lock(mu);
                                      seen.push_back(path);
                                      return Ok();
                                    });
  EXPECT_TRUE(r) << r.error().text();
  return seen;
}

// Files, a hidden file, a hidden folder, names that sort differently as bytes
// than as letters, a link to a file, a link to a folder and a pipe.
class WalkTreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are chosen for their byte values: '.' sorts before 'B', 'B' before '_', '_' before
    // 'a', and the two UTF-8 bytes of the last letter after all of ASCII.
    for (const char* rel : {"B", "_x", "a/1", "a/b/2", "a/.dot/3", "a.b", "\xc3\xa9", ".hidden", "elsewhere/out"}) {
      dir_.WriteFile(rel, rel);
    }
    root_ = dir_.Join("a/..");  // an unclean form of the root
    fs::create_symlink(dir_.Join("B"), dir_.Join("link"));
    fs::create_directory_symlink(dir_.Join("a"), dir_.Join("dirlink"));
    // Opening a pipe for reading blocks until someone writes to it, so a walk that treated it as a
    // file could hang.
    ASSERT_EQ(::mkfifo(dir_.Join("pipe").c_str(), 0600), 0);
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  TempDir dir_;
  std::string root_;
};

TEST_F(WalkTreeFixture, FilesInDepthFirstByteOrderWithoutLinksOrPipes) {
  StderrCapture err;
  // Entries are sorted by name within their folder, not by full path. That is why the files below
  // "a" come before "a.b", although '.' is a smaller byte than '/' and a sort of whole paths would
  // put "a.b" first.
  EXPECT_THAT(ProcessedInOrder(dir_.path()),
              ElementsAre(P(".hidden"), P("B"), P("_x"), P("a/.dot/3"), P("a/1"), P("a/b/2"), P("a.b"),
                          P("elsewhere/out"), P("\xc3\xa9")));
  // Links and pipes are left out silently. Diagnostics are for things that went wrong.
  EXPECT_EQ(err.Text(), "");
}

TEST_F(WalkTreeFixture, ChildrenOfAnUncleanRootAreClean) {
  // The paths passed on are built from the cleaned root, so the extra slashes and the dot must not
  // show up in them.
  auto seen = ProcessedInOrder(dir_.path() + "//./");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), P(".hidden"));
}

TEST_F(WalkTreeFixture, CallbackOrderEqualsWalkOrderWithOneSlot) {
  std::vector<std::string> called;  // one slot: never two callbacks at once
  FileHashMap hashes;
  auto r = FileHashes(Context::Background(), dir_.path(), 1, [&](const std::string& p) { called.push_back(p); }, hashes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(called, ProcessedInOrder(dir_.path()));
  // No two files share a key, so there is one hash for each callback.
  EXPECT_EQ(hashes.size(), called.size());
}

// The rule against following links holds for the starting folder too. The result is a success with
// no files and no diagnostic, unlike a missing folder, which is reported.
TEST_F(WalkTreeFixture, FolderThatIsALinkYieldsNothing) {
  StderrCapture err;
  EXPECT_THAT(ProcessedInOrder(P("dirlink")), IsEmpty());
  EXPECT_EQ(err.Text(), "");
}

TEST_F(WalkTreeFixture, ListAllPathsSkipsLinkedFolders) {
  auto all = ListAllPaths({root_});
  ASSERT_TRUE(all) << all.error().text();
  // The root given as "a/.." comes back in its clean form and counts as the first folder.
  // "dirlink" is absent although it leads to a folder, and so are the files.
  EXPECT_THAT(*all, ElementsAre(dir_.path(), P("a"), P("a/.dot"), P("a/b"), P("elsewhere")));
  auto linked = ListAllPaths({P("dirlink")});
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_THAT(*linked, IsEmpty());
}

// Holds every processor until `limit` of them run at once (or no more files
// will come), so the test sees the limit reached and never passed.
class ConcurrencyProbe {
 public:
  ConcurrencyProbe(int limit, int files) : limit_(limit), files_(files) {}

  Result<void> operator()(const std::string&, const DirEntry&) {
    std::unique_lock lock(mu_);
    ++running_;
    ++started_;
    peak_ = std::max(peak_, running_);
    // Remembers the current round while the lock is held. Waiting for `running_` to change would
    // not do, because it falls again as soon as the first processor leaves, and a late waker could
    // miss the moment. With a limit of 3, two processors wait on round 0 and the third starts
    // round 1, which releases both.
    uint64_t generation = generation_;
    // The second condition covers the end of the list, where too few files may be left to reach
    // the limit. The last file to start then frees everyone still waiting.
    if (running_ == limit_ || started_ == files_) {
      ++generation_;
      cv_.notify_all();
    } else {
      // The deadline only keeps a broken walk from hanging the test.
      cv_.wait_for(lock, 10s, [&] { return generation_ != generation; });
    }
    --running_;
    ++finished_;
    return Ok();
  }

  int peak() const { std::lock_guard lock(mu_); return peak_; }
  int finished() const { std::lock_guard lock(mu_); return finished_; }

 private:
  const int limit_;
  const int files_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, started_ = 0, finished_ = 0, peak_ = 0;
  uint64_t generation_ = 0;
};

TEST(ProcessFilesConcurrentlyTest, RunsUpToTheLimitAtOnceAndNeverMore) {
  struct Case {
    int maxConcurrency;
    int wantPeak;
  };
  // Zero and negative limits behave like 1, so the walk still makes progress.
  const Case kCases[] = {{1, 1}, {3, 3}, {8, 8}, {0, 1}, {-5, 1}};
  TempDir dir;
  constexpr int kFiles = 40;
  // Spreading the files over three folders checks that the limit applies to the whole tree and not
  // to each folder.
  for (int i = 0; i < kFiles; ++i) dir.WriteFile(fmt::format("d{}/f{}", i % 3, i), "x");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxConcurrency);
    ConcurrencyProbe probe(c.wantPeak, kFiles);
    // Passed by reference because the probe holds a mutex and cannot be copied, and because its
    // counts are read afterwards.
    auto r = processFilesConcurrently(Context::Background(), dir.path(), c.maxConcurrency, std::ref(probe));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(probe.peak(), c.wantPeak);
    EXPECT_EQ(probe.finished(), kFiles);
  }
}

// A processor refers to variables of its caller, so none may still be running when the call
// returns. The sleep makes an early return visible as fewer tasks finished than started.
TEST(ProcessFilesConcurrentlyTest, ReturnsOnlyAfterEveryTaskEnded) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) dir.WriteFile(fmt::format("f{}", i), "x");
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled midway" : "normal end");
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> started{0}, finished{0};
    auto r = processFilesConcurrently(ctx, dir.path(), 4, [&](const std::string&, const DirEntry&) -> Result<void> {
      // Cancels while other tasks may be at work. Those still run to their end, and the call
      // reports the cancellation as its error.
      if (++started == 6 && cancel) ctx.Cancel();
      std::this_thread::sleep_for(20ms);  // stands for the work of hashing a file
      ++finished;
      return Ok();
    });
    EXPECT_EQ(r.has_value(), !cancel);
    EXPECT_EQ(finished.load(), started.load());
    if (!cancel) {
      EXPECT_EQ(finished.load(), 12);
    }
  }
}

TEST(ProcessFilesConcurrentlyTest, CancellationStopsAtTheNextFile) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) dir.WriteFile(fmt::format("f{}", i), "x");
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  auto r = processFilesConcurrently(ctx, dir.path(), 1, [&](const std::string&, const DirEntry&) -> Result<void> {
    // With one slot the third file cancels and then completes, and the fourth is never started, so
    // the count is exactly 3.
    if (++calls == 3) ctx.Cancel();
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(r.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(calls, 3);

  calls = 0;
  // The context is already cancelled here, so no file is handed out, whatever the number of slots.
  auto again = processFilesConcurrently(ctx, dir.path(), 4, [&](const std::string&, const DirEntry&) -> Result<void> {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "context canceled");
  EXPECT_EQ(calls, 0);
}

TEST(ProcessFilesConcurrentlyTest, ProcessorErrorIsReportedAndTheWalkGoesOn) {
  TempDir dir;
  for (const char* rel : {"a", "b", "c"}) dir.WriteFile(rel, rel);
  StderrCapture err;
  std::atomic<int> calls{0};
  auto r = processFilesConcurrently(Context::Background(), dir.path(), 2,
                                    [&](const std::string& path, const DirEntry& entry) -> Result<void> {
                                      ++calls;
                                      // A returned error and a thrown exception are treated alike:
                                      // each becomes one diagnostic line, and neither stops the
                                      // walk nor changes its result. An exception that escaped a
                                      // worker thread would end the program.
                                      if (entry.name == "b") return Error("boom");
                                      if (entry.name == "c") throw std::runtime_error("thrown");
                                      (void)path;
                                      return Ok();
                                    });
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(calls.load(), 3);
  // Compared without order, because two slots may report in either order.
  EXPECT_THAT(DiagnosticLines(err.Text()), UnorderedElementsAre("Error processing file " + dir.Join("b") + ": boom",
                                                                "Error processing file " + dir.Join("c") + ": thrown"));
}

TEST(ProcessFilesConcurrentlyTest, MissingFolderIsSkippedWithoutError) {
  TempDir dir;
  std::string missing = dir.Join("nope");
  StderrCapture err;
  FileSizeMap sizes;
  // The callback may be null. A missing root leaves the map empty and the result a success, so the
  // diagnostic line is the only sign of it.
  auto r = FileSizes(Context::Background(), missing, 4, nullptr, sizes);
  EXPECT_TRUE(r);
  EXPECT_THAT(sizes, IsEmpty());
  EXPECT_THAT(DiagnosticLines(err.Text()),
              ElementsAre("Skipping " + missing + " due to error: lstat " + missing + ": No such file or directory"));
}

// Needs permissions to apply; root's are dropped on a thread of its own.
TEST(ProcessFilesConcurrentlyTest, UnreadableDirectoryIsSkippedAndTheWalkGoesOn) {
  TempDir dir;
  for (const char* rel : {"a/1", "locked/2", "z/3"}) dir.WriteFile(rel, "x");
  // Opens everything but "locked" to other users, so that once root's rights are dropped that one
  // folder is what the walk cannot enter.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const char* rel : {"a", "z"}) fs::permissions(dir.Join(rel), fs::perms::all);
  for (const char* rel : {"a/1", "z/3"}) fs::permissions(dir.Join(rel), fs::perms::all);
  fs::permissions(dir.Join("locked"), fs::perms::none);
  StderrCapture err;
  std::vector<std::string> seen;
  bool ran = RunWithoutFilePrivileges([&] {
    auto r = processFilesConcurrently(Context::Background(), dir.path(), 1,
                                      [&](const std::string& path, const DirEntry&) -> Result<void> {
                                        seen.push_back(path);
                                        return Ok();
                                      });
    EXPECT_TRUE(r);
  });
  if (!ran) GTEST_SKIP() << "cannot drop file privileges on this system";
  // "z/3" sorts after the locked folder, so its presence proves that the walk went on past it.
  EXPECT_THAT(seen, ElementsAre(dir.Join("a/1"), dir.Join("z/3")));
  std::string locked = dir.Join("locked");
  EXPECT_THAT(DiagnosticLines(err.Text()),
              ElementsAre("Skipping " + locked + " due to error: open " + locked + ": Permission denied"));
}

// Three regular files of 5, 0 and 2 bytes, plus a link that must not be counted. The sizes differ
// so that a mixed-up entry shows, and the empty file tests that nothing to read is not taken for a
// failure.
class InventoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("a.txt", "12345");
    dir_.WriteFile("d/b.txt", "");
    dir_.WriteFile(".DS_Store", "xy");
    fs::create_symlink(dir_.Join("a.txt"), dir_.Join("d/link.txt"));
  }
  TempDir dir_;
};

TEST_F(InventoryFixture, SizesKeyedByRelativePathForEveryFormOfTheFolderPath) {
  const std::string p = dir_.path();  // /tmp/halvo-test-XXXXXX
  const std::string parent = fs::path(p).parent_path().string();
  const std::string base = fs::path(p).filename().string();
  // Each form names the same folder, so the keys have to come out identical. If the given text
  // were cut off as it stands, the doubled slashes and dots would leave wrong keys.
  const std::string kForms[] = {p, p + "/", p + "//", parent + "//" + base, parent + "/./" + base, p + "/d/..", p + "/./"};
  for (const auto& form : kForms) {
    SCOPED_TRACE(form);
    FileSizeMap sizes;
    auto r = FileSizes(Context::Background(), form, 3, nullptr, sizes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sizes, (FileSizeMap{{"a.txt", 5}, {"d/b.txt", 0}, {".DS_Store", 2}}));
  }
}

TEST_F(InventoryFixture, HashesMatchXXHashAndTheCallbackSeesEveryFile) {
  std::mutex mu;
  std::vector<std::string> called;
  FileHashMap hashes;
  auto r = FileHashes(Context::Background(), dir_.path(), 2, [&](const std::string& path) {
    // With two slots the callback can run on two threads at once, so it has to do its own locking.
    std::lock_guard lock(mu);
    called.push_back(path);
  }, hashes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(called, UnorderedElementsAre(dir_.Join(".DS_Store"), dir_.Join("a.txt"), dir_.Join("d/b.txt")));
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes.at("a.txt"), *XXHash(dir_.Join("a.txt")));
  // The file is empty, so this is the fixed XXHash value of no input at all.
  EXPECT_EQ(hashes.at("d/b.txt"), "ef46db3751d8e999");
}

// The callback runs before hashing: removing the file there makes the hash
// fail, and the file is reported and left out, with the callback still called.
TEST_F(InventoryFixture, FileThatVanishesBeforeHashingIsLeftOut) {
  StderrCapture err;
  std::vector<std::string> called;
  FileHashMap hashes;
  const std::string gone = dir_.Join("a.txt");
  auto r = FileHashes(Context::Background(), dir_.path(), 1, [&](const std::string& path) {
    called.push_back(path);
    if (path == gone) fs::remove(path);
  }, hashes);
  ASSERT_TRUE(r) << r.error().text();
  // The callback counts files begun, not files hashed: 3 calls against 2 hashes.
  EXPECT_EQ(called.size(), 3u);
  EXPECT_EQ(hashes.count("a.txt"), 0u);
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_THAT(DiagnosticLines(err.Text()),
              ElementsAre("Error processing file " + gone + ": open " + gone + ": No such file or directory"));
}

TEST_F(InventoryFixture, SizesFailureOfOneFileIsReportedAndLeftOut) {
  StderrCapture err;
  FileSizeMap sizes;
  const std::string gone = dir_.Join("d/b.txt");
  auto r = FileSizes(Context::Background(), dir_.path(), 1, [&](const std::string& path) {
    // The callback also runs before the size is taken. The file is then gone when it is examined,
    // and the error names stat where hashing names open.
    if (path == gone) fs::remove(path);
  }, sizes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sizes, (FileSizeMap{{"a.txt", 5}, {".DS_Store", 2}}));
  EXPECT_THAT(DiagnosticLines(err.Text()),
              ElementsAre("Error processing file " + gone + ": stat " + gone + ": No such file or directory"));
}

TEST_F(InventoryFixture, CancelledSizesKeepWhatWasFound) {
  Context ctx = Context::Background().WithCancel();
  FileSizeMap sizes;
  // ".DS_Store" comes first in byte order. Its callback cancels, yet its own size is still
  // recorded, and the next file is not begun. The map is thus partial after an error and must not
  // be taken for a full inventory.
  auto r = FileSizes(ctx, dir_.path(), 1, [&](const std::string&) { ctx.Cancel(); }, sizes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(sizes, (FileSizeMap{{".DS_Store", 2}}));
}

// Records what the walks tell it and knows the hash of one file.
class RecordingKnownHashes : public KnownHashes {
 public:
  // Locks because the walk calls these methods from several slots. The tests read the fields
  // without the lock, which works because the walk has ended its tasks by the time it returns.
  void Seen(std::string_view rel, const struct stat& st) override {
    std::lock_guard lock(mu);
    seen[std::string(rel)] = st.st_size;
  }
  bool Known(std::string_view rel, std::string& hash) override {
    std::lock_guard lock(mu);
    asked.push_back(std::string(rel));
    if (rel != "a.txt") return false;
    // A made-up value that differs from the file's real hash, so finding it in a result proves
    // that the file was not read.
    hash = "00000000000000aa";
    return true;
  }
  void Hashed(std::string_view rel, std::string_view hash, const struct stat& st) override {
    std::lock_guard lock(mu);
    // Joins hash and size into one text, such as "ef46db3751d8e999/0", so a single comparison
    // checks both.
    hashed[std::string(rel)] = std::string(hash) + "/" + std::to_string(st.st_size);
  }
  std::mutex mu;
  std::map<std::string, int64_t> seen;
  std::vector<std::string> asked;
  std::map<std::string, std::string> hashed;
};

TEST_F(InventoryFixture, KnownHashesLearnEveryFileAndSpareReadingTheKnownOnes) {
  RecordingKnownHashes known;
  FileSizeMap sizes;
  // The size walk only reports what it sees. The trailing slash checks that the names it reports
  // stay relative to the folder.
  ASSERT_TRUE(FileSizes(Context::Background(), dir_.path() + "/", 2, nullptr, sizes, nullptr, &known));
  EXPECT_EQ(known.seen, (std::map<std::string, int64_t>{{".DS_Store", 2}, {"a.txt", 5}, {"d/b.txt", 0}}));

  std::atomic<int> called{0};
  FileHashMap hashes;
  // The counter keeps a running total, so only the difference between two readings says what this
  // call read.
  const uint64_t before = XXHashBytesRead();
  ASSERT_TRUE(FileHashes(Context::Background(), dir_.path(), 2, [&](const std::string&) { ++called; }, hashes, nullptr, &known));
  EXPECT_EQ(XXHashBytesRead() - before, 2u);  // .DS_Store only: a.txt was known, d/b.txt is empty
  EXPECT_EQ(called, 3);  // a known file counts like any other
  EXPECT_THAT(known.asked, UnorderedElementsAre(".DS_Store", "a.txt", "d/b.txt"));
  EXPECT_EQ(hashes, (FileHashMap{{"a.txt", "00000000000000aa"},
                                 {".DS_Store", *XXHash(dir_.Join(".DS_Store"))},
                                 {"d/b.txt", "ef46db3751d8e999"}}));
  // Only hashes computed just now are reported back. "a.txt" is missing because its hash came from
  // the known ones.
  EXPECT_EQ(known.hashed, (std::map<std::string, std::string>{{".DS_Store", *XXHash(dir_.Join(".DS_Store")) + "/2"},
                                                              {"d/b.txt", "ef46db3751d8e999/0"}}));
}

// The keys of `toRead` in `sizes`, to compare as a set.
std::vector<std::string> KeysOf(const FileSizeMap& sizes, const FilesToRead& toRead) {
  std::vector<std::string> keys;
  // An entry is an index into `sizes`, so the list has a meaning only together with the map it was
  // filled with.
  for (uint32_t i : toRead) keys.emplace_back(sizes.key(i));
  return keys;
}

TEST_F(InventoryFixture, TheSettlingWalkReadsNothingAndLeavesWhatIsNotKnownToRead) {
  RecordingKnownHashes known;
  FileSizeMap sizes;
  FileHashMap hashes;
  FilesToRead toRead;
  const uint64_t before = XXHashBytesRead();
  // One walk does the work of two: it records each size, takes over the hashes that are known and
  // puts the other files on the list. No file content is read, as the unchanged counter shows.
  ASSERT_TRUE(FileSizesSettlingHashes(Context::Background(), dir_.path() + "/", 2, nullptr, sizes, hashes, toRead,
                                      nullptr, &known));
  EXPECT_EQ(XXHashBytesRead(), before);
  EXPECT_EQ(sizes, (FileSizeMap{{"a.txt", 5}, {"d/b.txt", 0}, {".DS_Store", 2}}));
  EXPECT_EQ(known.seen, (std::map<std::string, int64_t>{{".DS_Store", 2}, {"a.txt", 5}, {"d/b.txt", 0}}));
  EXPECT_EQ(hashes, (FileHashMap{{"a.txt", "00000000000000aa"}}));
  EXPECT_THAT(KeysOf(sizes, toRead), UnorderedElementsAre(".DS_Store", "d/b.txt"));

  std::mutex mu;
  std::vector<std::string> called;
  // The second step reads just the files on the list and adds to the same hash map, which ends up
  // as a full hash walk would leave it. The callback is called for the 2 files read and not for
  // the known one.
  ASSERT_TRUE(HashFilesToRead(Context::Background(), dir_.path(), 2, [&](const std::string& path) {
    std::lock_guard lock(mu);
    called.push_back(path);
  }, sizes, toRead, hashes, &known));
  EXPECT_EQ(XXHashBytesRead() - before, 2u);
  EXPECT_THAT(called, UnorderedElementsAre(dir_.Join(".DS_Store"), dir_.Join("d/b.txt")));
  EXPECT_EQ(hashes, (FileHashMap{{"a.txt", "00000000000000aa"},
                                 {".DS_Store", *XXHash(dir_.Join(".DS_Store"))},
                                 {"d/b.txt", "ef46db3751d8e999"}}));
  EXPECT_EQ(known.hashed, (std::map<std::string, std::string>{{".DS_Store", *XXHash(dir_.Join(".DS_Store")) + "/2"},
                                                              {"d/b.txt", "ef46db3751d8e999/0"}}));
}

// Files are read after the walk, by their paths below the folder: what
// happened to one since is what the read finds, and no link on the way (the
// file's own or a folder's) is followed.
TEST_F(InventoryFixture, AFileChangedAfterTheWalkIsReadAsItIsNowOrLeftOut) {
  struct Case {
    const char* name;
    // Applied between the walk and the reading, which is the gap this test is about.
    std::function<void(TempDir& dir)> change;
    const char* error;  // of d/b.txt's read; nullptr: read
  };
  const Case kCases[] = {
      {"rewritten", [](TempDir& dir) { dir.WriteFile("d/b.txt", "new"); }, nullptr},
      {"removed", [](TempDir& dir) { fs::remove(dir.Join("d/b.txt")); }, "No such file or directory"},
      {"replaced by a link", [](TempDir& dir) {
         fs::remove(dir.Join("d/b.txt"));
         fs::create_symlink(dir.Join("a.txt"), dir.Join("d/b.txt"));
       }, "Too many levels of symbolic links"},
      {"its folder replaced by a link to a copy", [](TempDir& dir) {
         // The link leads to the same file under its new name, so following it would read the file
         // without trouble. Only a refusal to follow gives an error here.
         fs::rename(dir.Join("d"), dir.Join("d-real"));
         fs::create_symlink(dir.Join("d-real"), dir.Join("d"));
       }, "Not a directory"},  // what a directory-only open without following says of a link
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("a.txt", "12345");
    dir.WriteFile("d/b.txt", "");
    FileSizeMap sizes;
    FileHashMap hashes;
    FilesToRead toRead;
    ASSERT_TRUE(FileSizesSettlingHashes(Context::Background(), dir.path(), 2, nullptr, sizes, hashes, toRead));
    ASSERT_EQ(toRead.size(), 2u);  // nothing is known without a cache
    c.change(dir);
    StderrCapture err;
    ASSERT_TRUE(HashFilesToRead(Context::Background(), dir.path(), 2, nullptr, sizes, toRead, hashes));
    // A failure on one file leaves the other's hash untouched, and the call as a whole still
    // succeeds.
    EXPECT_EQ(hashes.at("a.txt"), *XXHash(dir.Join("a.txt")));
    const std::string b = dir.Join("d/b.txt");
    if (c.error == nullptr) {
      // The hash is that of the new content, not of the empty file the walk had seen.
      EXPECT_EQ(hashes.at("d/b.txt"), *XXHash(b));
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_EQ(hashes.count("d/b.txt"), 0u);
      EXPECT_THAT(DiagnosticLines(err.Text()),
                  ElementsAre("Error processing file " + b + ": open " + b + ": " + c.error));
    }
  }
}

TEST_F(InventoryFixture, HashingTheListStopsWithTheContext) {
  FileSizeMap sizes;
  FileHashMap hashes;
  FilesToRead toRead;
  ASSERT_TRUE(FileSizesSettlingHashes(Context::Background(), dir_.path(), 1, nullptr, sizes, hashes, toRead));
  Context ctx = Context::Background().WithCancel();
  int called = 0;
  // Cancels from the first file's callback. With one slot no second file is begun.
  auto r = HashFilesToRead(ctx, dir_.path(), 1, [&](const std::string&) {
    ++called;
    ctx.Cancel();
  }, sizes, toRead, hashes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(called, 1);
  // Whether the file under way when the context was cancelled still gets its hash is left open, so
  // 0 and 1 are both accepted.
  EXPECT_LE(hashes.size(), 1u);
}

TEST(RelativePathTest, FolderPrefixAndLeadingSeparatorsRemoved) {
  struct Case {
    const char* folder;
    const char* path;
    const char* want;
  };
  // The folder is cleaned before it is compared, and slashes or backslashes at the start of the
  // rest are dropped. The prefix has to end at a whole name: "/Users/u/Do" is not a parent of
  // "/Users/u/Docs/x", so that path keeps all its parts and loses only the first slash. The folder
  // itself gives an empty text.
  const Case kCases[] = {
      {"/Users/u/Docs", "/Users/u/Docs/a/b.txt", "a/b.txt"},
      {"/Users//u/./Docs/", "/Users/u/Docs/a/b.txt", "a/b.txt"},
      {"/Users/u/Docs", "/Users/u/Docs/\\odd", "odd"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"/Users/u/Docs", "/Users/u/Docs", ""},
      {"/Users/u/Do", "/Users/u/Docs/x", "Users/u/Docs/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.path);
    EXPECT_EQ(RelativePath(c.folder, c.path), c.want);
  }
}

class ListAllPathsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* rel : {"a/y", "a/x/z", "b/c"}) fs::create_directories(dir_.Join(rel));
    dir_.WriteFile("a/file", "f");
    // Leads to a folder with a subfolder of its own, so following it would add visible extra
    // paths.
    fs::create_directory_symlink(dir_.Join("b"), dir_.Join("a/x/link"));
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }
  TempDir dir_;
};

TEST_F(ListAllPathsFixture, FolderFirstThenSubdirectoriesDepthFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Each folder is followed by everything below it before its next sibling, hence "a/x/z" before
  // "a/y". The given folders keep their order and are not sorted among themselves. Missing
  // folders, plain files and links are dropped without an error.
  const Case kCases[] = {
      {"one folder", {P("a")}, {P("a"), P("a/x"), P("a/x/z"), P("a/y")}},
      {"trailing separator", {P("a") + "/"}, {P("a"), P("a/x"), P("a/x/z"), P("a/y")}},
      {"unclean form", {P("b") + "//./"}, {P("b"), P("b/c")}},
      {"folders in their given order", {P("b"), P("a/x")}, {P("b"), P("b/c"), P("a/x"), P("a/x/z")}},
      {"missing folder and a file dropped", {P("missing"), P("a/file"), P("b/c")}, {P("b/c")}},
      {"folder that is a link", {P("a/x/link")}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ListAllPaths(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ListAllPathsFixture, UnreadableSubdirectoryFailsTheWholeCall) {
  // The empty name stands for the temporary folder itself, which must be passable too, or the call
  // would fail before it reached "a/x/z".
  for (const char* rel : {"", "a", "a/x", "a/y", "b", "b/c"}) fs::permissions(dir_.Join(rel), fs::perms::all);
  fs::permissions(P("a/x/z"), fs::perms::none);
  // Holds an error until the call inside the lambda replaces it.
  Result<std::vector<std::string>> got = Error("not run");
  // "b" comes first and is fully readable, yet its paths are not returned either. Unlike the file
  // walk, which reports an unreadable folder and goes on, this listing is all or nothing.
  bool ran = RunWithoutFilePrivileges([&] { got = ListAllPaths({P("b"), P("a")}); });
  if (!ran) GTEST_SKIP() << "cannot drop file privileges on this system";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + P("a/x/z") + ": Permission denied");
}

}  // namespace
}  // namespace halvo
