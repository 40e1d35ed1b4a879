/*
 * Runs the logger, its folding of repeated lines and the log file writer against writers that keep
 * their text in memory and files in a temporary folder. Logged text passes through Body, which
 * checks the date header and cuts it off, so that the rest can be compared exactly. For repeats,
 * time comes from a ManualClock or is handed in directly, so a window ends only when the test
 * moves the time. The file tests follow a line from the base writer, which is served first, into
 * the file and on to its ".1" generation.
 */
#include "common/logger.h"
#include "common/repeat_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/memory_writer.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::MemoryWriter;
using testing::ReadFile;
using testing::TempDir;

// The space at the end belongs to the header, so what is left begins with the level.
const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Strips the date and time header after checking its form.
std::string Body(const std::string& line) {
  // Without a match the length is 0 and the line comes back whole; the expectation has then
  // already failed.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kHeader)) << line;
  return line.substr(m.length(0));
}

TEST(LoggerTest, LevelsGoToTheirDestinationsWithTheirPrefixes) {
  auto out = std::make_shared<MemoryWriter>();
  auto err = std::make_shared<MemoryWriter>();
  auto log = NewLogger(out, err);
  EXPECT_FALSE(log->DebugMode);
  log->Info("version: %s", "0.0.1");
  // Two spaces follow "INFO:" and one follows "ERROR:", so messages of both levels start in the
  // same column.
  EXPECT_EQ(Body(out->Text()), "INFO:  version: 0.0.1\n");
  log->Error("count %d of %s", 3, std::string("x"));
  EXPECT_EQ(Body(err->Text()), "ERROR: count 3 of x\n");
  // Each line must reach the writer in a single call, line end included; a line written in pieces
  // could be mixed with others.
  EXPECT_EQ(out->Writes(), 1);
  // DebugMode is still false, and the line is written all the same: Debug does not look at the
  // flag.
  log->Debug("d");
  // The writer now holds two lines, so the first is skipped up to and including its line end.
  EXPECT_EQ(Body(out->Text().substr(out->Text().find('\n') + 1)), "DEBUG: d\n");
}

TEST(LoggerTest, LineEnds) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // A line end is added only where the message has none. One that is there is not doubled, and two
  // are not cut down to one.
  const Case kCases[] = {
      {"no line end gets one", "abc", "INFO:  abc\n"},
      {"line end kept single", "abc\n", "INFO:  abc\n"},
      {"double line end leaves an empty line", "--client-id is required\n\n", "INFO:  --client-id is required\n\n"},
      {"percent in an argument is not a format", "100%s %d", "INFO:  100%s %d\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<MemoryWriter>();
    auto log = NewLogger(out, out);
    // Passed as a C string, whose line ends stay as they are, unlike the std::string and
    // std::string_view arguments in the escaping test.
    log->Info("%s", c.message.c_str());
    EXPECT_EQ(Body(out->Text()), c.want);
    EXPECT_EQ(out->Writes(), 1);
  }
}

TEST(LoggerTest, ControlCharactersInTextArgumentsAreEscaped) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewLogger(out, out);
  // The text after the line end looks just like a log line of its own. Unescaped, a folder with
  // this name could put a false entry into the log.
  const std::string folder = "/home/u/x\n2026/12/21 10:00:00 INFO:  forged\t\x1b[31m\x7f";
  log->Info("Backup of %s started (%s)", folder, std::string_view("a\rb"));
  // Line end, tab and carriage return get their short forms, the other control characters a hex
  // form, and everything stays on one line.
  EXPECT_EQ(Body(out->Text()),
            "INFO:  Backup of /home/u/x\\n2026/12/21 10:00:00 INFO:  forged\\t\\x1b[31m\\x7f started (a\\rb)\n");
  // Other bytes, UTF-8 among them, pass as they are.
  EXPECT_EQ(EscapeControlCharacters("Bilder/\xc3\xa9t\xc3\xa9 \xff"), "Bilder/\xc3\xa9t\xc3\xa9 \xff");
}

TEST(LoggerTest, ConcurrentLinesNeverTear) {
  auto out = std::make_shared<MemoryWriter>();
  // Both levels share one writer, so information and error lines compete for the same text.
  auto log = NewLogger(out, out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread and line number make every text unique. Equal error lines would be folded, and
        // the count of 1600 below would no longer hold.
        if (t % 2) log->Info("thread %d line %d", t, i);
        else log->Error("thread %d line %d", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out->Text());
  std::string line;
  int n = 0;
  const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (INFO:  |ERROR: )thread \d line \d+$)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    ++n;
  }
  // 8 threads with 200 lines each: none lost, none split in two.
  EXPECT_EQ(n, 1600);
}

TEST(LoggerTest, FatalWritesItsLineAndExitsWithOne) {
  // The statement runs in a child process, and the pattern is matched against what that child
  // writes to stderr. The logger is created inside it, because a thread started before a fork
  // would not exist in the child.
  EXPECT_EXIT(
      {
        auto log = NewLogger(StdoutWriter(), StderrWriter());
        log->Fatal("Could not load config from %s: %s", "/x", "bad");
      },
      ::testing::ExitedWithCode(1), "FATAL: Could not load config from /x: bad");
}

TEST(LogWriterTest, AppendsAfterOldContentAndCopiesToBase) {
  TempDir dir;
  std::string path = dir.WriteFile("out.log", "old\n");
  auto base = std::make_shared<MemoryWriter>();
  auto w = LogWriter(base, path);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->Write("new\n"));
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  // The base gets only what is written from now on, not the old content of the file.
  EXPECT_EQ(base->Text(), "new\n");
}

TEST(LogWriterTest, CreatesMissingFileWithModeFromUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back right after the call. That is early
  // enough because LogWriter creates the file itself and does not wait for the first Write.
  mode_t old = ::umask(022);
  auto w = LogWriter(std::make_shared<MemoryWriter>(), dir.Join("err.log"));
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("err.log").c_str(), &st), 0);
  // 0666 with the bits of 022 taken away leaves 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogWriterTest, MissingFolderFails) {
  TempDir dir;
  // Only the file is created when missing, not the folder it should lie in.
  auto w = LogWriter(std::make_shared<MemoryWriter>(), dir.Join("nope/out.log"));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("No such file or directory"), std::string::npos);
}

// A base that fails: the file must not receive the bytes.
class FailingWriter : public Writer {
 public:
  Result<void> Write(std::string_view) override { return Error("broken pipe"); }
};

TEST(LogWriterTest, BaseFailureStopsTheCopy) {
  TempDir dir;
  auto w = LogWriter(std::make_shared<FailingWriter>(), dir.Join("out.log"));
  ASSERT_TRUE(w);
  // The base is written first and its error is handed on unchanged, so the file never holds a line
  // that the base refused.
  auto r = (*w)->Write("x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broken pipe");
  EXPECT_EQ(ReadFile(dir.Join("out.log")), "");
}

TEST(LogWriterTest, RotatesToTheOlderGenerationPastItsLimit) {
  TempDir dir;
  // These 61 bytes were there before the writer was opened and still count towards the limit of
  // 100.
  std::string path = dir.WriteFile("err.log", std::string(60, 'o') + "\n");
  dir.WriteFile("err.log.1", "oldest\n");
  auto base = std::make_shared<MemoryWriter>();
  auto w = LogWriter(base, path, 100);
  ASSERT_TRUE(w) << w.error().text();
  const std::string line = std::string(29, 'a') + "\n";  // 30 bytes
  ASSERT_TRUE((*w)->Write(line));  // 91 bytes: under the limit
  EXPECT_EQ(ReadFile(path + ".1"), "oldest\n");
  ASSERT_TRUE((*w)->Write(line));  // 121 bytes: the whole file becomes ".1"
  // The size is checked after the write, so the line that passes the limit stays whole in the old
  // generation. The previous ".1" is replaced.
  EXPECT_EQ(ReadFile(path + ".1"), std::string(60, 'o') + "\n" + line + line);
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE((*w)->Write("next\n"));
  EXPECT_EQ(ReadFile(path), "next\n");
  // The console copy is never cut.
  EXPECT_EQ(base->Text(), line + line + "next\n");
}

TEST(LogWriterTest, ConcurrentWritersAcrossRotationsLoseNoLine) {
  TempDir dir;
  std::string path = dir.Join("out.log");
  // The threads write 35560 bytes in all, so a limit of 4096 makes the file rotate eight times
  // while they run.
  auto w = LogWriter(std::make_shared<MemoryWriter>(), path, 4096);
  ASSERT_TRUE(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) (void)(*w)->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  // Each generation holds whole lines, and the newest two hold the newest
  // lines: count what the last file and its ".1" hold against the limit.
  std::string current = ReadFile(path), older = ReadFile(path + ".1");
  // A file may pass the limit by part of one line. The longest line here has 18 bytes, so 32 is
  // enough room.
  EXPECT_LT(current.size(), 4096u + 32);
  // Rotation happens only once the limit is reached, so a complete generation cannot be smaller
  // than it.
  EXPECT_GE(older.size(), 4096u);
  EXPECT_LT(older.size(), 4096u + 32);
  const std::regex kLine(R"(^thread \d line \d+$)");
  for (const std::string* text : {&current, &older}) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
}

// A steady clock that only moves when the test says so.
struct ManualClock {
  // Atomic because the logger's own thread reads the time while the test moves it.
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  SteadyNowFn Fn() {
    // Captures the clock by address, so the clock must outlive the logger; the tests declare it
    // first.
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ticks += std::chrono::steady_clock::duration(d).count(); }
};

// Unlike a plain call to Body, this checks and strips the header of every line.
std::vector<std::string> Bodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(Body(line));
  return out;
}

TEST(LoggerRepeatsTest, IdenticalErrorsWithinASecondAreCountedOnce) {
  using namespace std::chrono_literals;
  ManualClock clock;
  auto out = std::make_shared<MemoryWriter>();
  auto err = std::make_shared<MemoryWriter>();
  auto log = std::make_unique<Logger>(out, err, clock.Fn());
  // The first line is written at once and the other 212 are only counted, so there is one write so
  // far.
  for (int i = 0; i < 213; ++i) log->Error("Could not watch %s: %s", "/home/u/src", "No space left on device");
  EXPECT_EQ(err->Writes(), 1);
  // Still within the second, so it is the different text that ends the run here and not the time.
  // The count has to come out before the new line to keep the order.
  clock.Advance(500ms);
  log->Error("another %d", 1);
  EXPECT_EQ(Bodies(err->Text()), (std::vector<std::string>{
                                     "ERROR: Could not watch /home/u/src: No space left on device",
                                     "ERROR: Could not watch /home/u/src: No space left on device (repeated 212 times)",
                                     "ERROR: another 1",
                                 }));
  // Information lines are never folded.
  for (int i = 0; i < 3; ++i) log->Info("same");
  EXPECT_EQ(out->Writes(), 3);
}

// The folding itself, on its own: in the logger, the writer's thread also
// ends windows as the clock passes them, which would race with the lines.
TEST(RepeatFilterTest, AnEndlessRepeatCostsOneLineASecond) {
  using namespace std::chrono_literals;
  RepeatFilter filter;
  RepeatFilter::Clock::time_point now = RepeatFilter::Clock::time_point{} + 1h;
  std::vector<std::string> written;
  auto admit = [&] {
    // Admit returns the lines to be written now, which may be none while a repeat is being folded.
    for (auto& m : filter.Admit("ERROR: x\n", now)) written.push_back(m);
  };
  admit();
  // Nine repeats, from 100 to 900 ms after the first line, all within its second and all held
  // back.
  for (int i = 0; i < 9; ++i) {
    now += 100ms;
    admit();
  }
  now += 200ms;  // 1.1 s after the first: the burst's count, this one included
  admit();
  now += 1100ms;  // a line a second later with nothing folded in between is written as it is
  admit();
  // Nine held back and the one that ended the window make 10. The line with the count has no line
  // end, while an unfolded message comes back exactly as it was given.
  EXPECT_EQ(written, (std::vector<std::string>{"ERROR: x\n", "ERROR: x (repeated 10 times)", "ERROR: x\n"}));
  // The last line was written and nothing is held back after it, so no count is left to come.
  EXPECT_FALSE(filter.Folding());
}

TEST(LoggerRepeatsTest, AFoldedCountIsWrittenWhenItsSecondEndsOrTheLoggerGoes) {
  using namespace std::chrono_literals;
  ManualClock clock;
  auto err = std::make_shared<MemoryWriter>();
  auto log = std::make_unique<Logger>(std::make_shared<MemoryWriter>(), err, clock.Fn());
  // Of the three lines the first is written and two are held back, which gives "repeated 2 times"
  // once the window has passed.
  log->Error("device gone");
  log->Error("device gone");
  log->Error("device gone");
  clock.Advance(1500ms);
  // Nothing else is logged: the writer's own thread writes the count.
  halvo::testing::Eventually([&] { return err->Writes() >= 2; });
  EXPECT_EQ(Bodies(err->Text()), (std::vector<std::string>{"ERROR: device gone", "ERROR: device gone (repeated 2 times)"}));

  // The clock has not moved since the count was written, so this line falls into the window which
  // that count opened.
  log->Error("device gone");  // within the new window: folded again
  // Destroying the logger writes a count that is still held back, so the last repeats are not lost
  // at exit.
  log.reset();
  EXPECT_EQ(Bodies(err->Text()).back(), "ERROR: device gone (repeated 1 time)");
}

TEST(BackupFileTest, RenamesAndReplacesOlderGeneration) {
  TempDir dir;
  std::string path = dir.WriteFile("out.log", "current");
  dir.WriteFile("out.log.1", "older");
  // The rename replaces an existing ".1", so one older generation is kept and "older" is gone.
  ASSERT_TRUE(BackupFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(path + ".1"), "current");
}

TEST(BackupFileTest, MissingFileReportsStatusErrorAndRenamesNothing) {
  TempDir dir;
  dir.WriteFile("out.log.1", "older");
  // A failed call must not cost the older generation, so the ".1" file has to be unchanged
  // afterwards.
  auto r = BackupFile(dir.Join("out.log"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.Join("out.log.1")), "older");
}

}  // namespace
}  // namespace halvo
