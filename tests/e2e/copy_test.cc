// Reading a folder's copy on the device back with the CLI, against the real
// agent and the development device, with the copy on the device's own
// WebDAV endpoint and on nginx: `backups verify` (quick and --full) finds
// what differs, `backups restore` brings the folder or a part of it back
// byte for byte with its times, and refuses what must not be written.
// Neither changes the device, the folder's settings or its runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e_fixture.h"
#include "support/built_paths.h"
#include "support/process.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnd = "client:run_backup_end";
constexpr const char* kDest = "Backups";

// The nine files are counted on below: as totals, as the three under photos, and as sizes such as
// 10 Bytes for notes.txt and 4 KB for leaf.bin. Adding or resizing one means adjusting those
// expectations. The marks in the names must survive the way to the device and back: "&amp;" is
// literally part of a name, so unescaping it once too often would yield a different file.
std::map<std::string, std::string> SampleTree() {
  return {
      {"notes.txt", "top level\n"},
      {"empty", ""},
      {"a b/c d/e f.txt", "blanks\n"},
      {"Ünïcödé/çödé €.txt", "non-ASCII\n"},
      {"odd/50% #1 &amp;.txt", "marks\n"},
      {"photos/2024/holiday.raw", Bytes(1024 * 1024 + 5, 1)},
      {"photos/2024/thumb.jpg", Bytes(70000, 2)},
      {"photos/2023/old.jpg", Bytes(3000, 3)},
      {"deep/1/2/3/leaf.bin", Bytes(4096, 4)},
  };
}

int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A failure gives -1 instead of stopping the
  // test.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Whole nanoseconds in one integer, so that a restore that kept only the seconds would compare
  // unequal.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Every regular file below `root` (relative path) with its modification time.
std::map<std::string, int64_t> Mtimes(const std::string& root) {
  std::map<std::string, int64_t> out;
  // ReadTree serves only to list the files here; the contents it read are dropped.
  for (const auto& [rel, content] : ReadTree(root)) out[rel] = MtimeNs(root + "/" + rel);
  return out;
}

class CopyTest : public E2ETest, public ::testing::WithParamInterface<Endpoint> {
 protected:
  void SetUp() override {
    // Comes first because the lines below already use what the base fixture sets up, such as dir_.
    E2ETest::SetUp();
    folder_ = dir_.Join("home/user/Documents");
    fs::create_directories(folder_);
    UseEndpoint(GetParam());
  }

  // The folder backed up once, its copy complete on the device.
  void BackedUp(const std::vector<std::string>& simArgs = {}) {
    // The files exist before the folder is added, so the run that the start command sets off has
    // the whole tree to send. An ASSERT in here leaves only this helper, which is why the tests
    // call it within ASSERT_NO_FATAL_FAILURE.
    WriteTree(folder_, SampleTree());
    ASSERT_TRUE(StartSim(simArgs));
    ASSERT_TRUE(StartAgent());
    auto r = Cli({"backups", "start", "-d", folder_, "-b", kDest});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The start command returns without waiting for the run. Its end event shows that the copy can
    // be compared.
    ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s)));
    ASSERT_TRUE(SameFiles(folder_, kDest));
    // Set last, so it stays empty if anything above failed. Tests that damage or compare the copy
    // work on this directory directly, without going through the agent.
    stored_ = StoredFolder(folder_, kDest);
  }

  nlohmann::json JSONOf(const CliResult& r) {
    try {
      return nlohmann::json::parse(r.out);
    } catch (const std::exception&) {
      // Not fatal, since a function that returns a value cannot use ASSERT. The empty object lets
      // the caller's value() lookups fall back to their defaults, where a non-object would make
      // them throw.
      ADD_FAILURE() << "not JSON: " << r.out << "\n" << r.err;
      return nlohmann::json::object();
    }
  }

  // "kind path" of each listed difference, sorted.
  static std::vector<std::string> Differences(const nlohmann::json& job) {
    std::vector<std::string> out;
    for (const auto& d : job.value("differences", nlohmann::json::array())) {
      out.push_back(d.value("kind", "") + " " + d.value("path", ""));
    }
    // Makes the comparisons independent of the order in which the job lists its differences. The
    // kind comes first in each text, so the expected lists are ordered by kind and then by path.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string folder_;
  std::string stored_;
};

TEST_P(CopyTest, VerifyOfAFreshCopyMatchesQuickAndFull) {
  ASSERT_NO_FATAL_FAILURE(BackedUp());
  // Taken after the first run has ended, as the state that verifying must leave alone.
  const size_t ends = Events(kEnd).size();
  const std::string config = ConfigText();
  auto stored = ReadTree(stored_);

  auto quick = Cli({"backups", "verify", "-d", folder_});
  EXPECT_EQ(quick.exitCode, 0) << quick.out << quick.err;
  EXPECT_EQ(quick.out, "The device's copy at /" + std::string(kDest) + "/" + kClientID + folder_ + " matches " +
                           folder_ + " as last scanned (names and sizes): 9 files equal.\n");

  auto full = Cli({"backups", "verify", "-d", folder_, "--full", "-o", "json"});
  EXPECT_EQ(full.exitCode, 0) << full.out << full.err;
  nlohmann::json job = JSONOf(full);
  EXPECT_EQ(job.value("state", ""), "done");
  // The default is the opposite of what is expected, so a missing member fails the check instead
  // of passing it.
  EXPECT_EQ(job.value("matches", false), true);
  // Comparing the whole object also shows that kinds with no files are left out and not listed as
  // 0.
  EXPECT_EQ(job["counts"], nlohmann::json({{"equal", 9}}));
  EXPECT_EQ(job["progress"]["files_done"], 9);
  EXPECT_EQ(job["progress"]["bytes_done"], job["progress"]["bytes_total"]);

  // Reads only: the device, the settings and the runs are as they were.
  EXPECT_EQ(ReadTree(stored_), stored);
  EXPECT_EQ(ConfigText(), config);
  EXPECT_EQ(Events(kEnd).size(), ends);
  // As many begins as ends: no further run has started, not even one that is still under way.
  EXPECT_EQ(Events("client:run_backup_begin").size(), ends);
}

TEST_P(CopyTest, VerifyFindsMissingChangedAndExtraFilesAndFullFindsSameSizeCorruption) {
  ASSERT_NO_FATAL_FAILURE(BackedUp());
  fs::remove(stored_ + "/notes.txt");
  // "shorter" has 7 bytes in place of 4096, which names and sizes alone reveal. The second file
  // has no counterpart in the folder.
  WriteTree(stored_, {{"deep/1/2/3/leaf.bin", "shorter"}, {"renamed/extra.txt", "only here"}});
  std::string corrupt = testing::ReadFile(stored_ + "/photos/2024/thumb.jpg");
  // Changes a single byte and keeps the length at 70000, so only a comparison of contents can
  // notice it.
  corrupt[1234] ^= 0x5a;
  WriteTree(stored_, {{"photos/2024/thumb.jpg", corrupt}});

  auto quick = Cli({"backups", "verify", "-d", folder_, "-o", "json"});
  // A difference gives exit code 1 although the command itself worked; the JSON is still complete.
  EXPECT_EQ(quick.exitCode, 1) << quick.out << quick.err;
  nlohmann::json job = JSONOf(quick);
  EXPECT_EQ(Differences(job), (std::vector<std::string>{"missing notes.txt", "only_on_device renamed/extra.txt",
                                                        "other_size deep/1/2/3/leaf.bin"}));
  // Of the nine files one is missing and one has another size, which leaves 7. The corrupted
  // thumb.jpg still counts as equal here, and the extra file is not one of the nine.
  EXPECT_EQ(job["counts"], nlohmann::json({{"equal", 7}, {"missing", 1}, {"only_on_device", 1}, {"other_size", 1}}));
  EXPECT_EQ(job.value("difference_count", 0), 3);
  EXPECT_EQ(job.value("matches", true), false);

  auto text = Cli({"backups", "verify", "-d", folder_});
  EXPECT_EQ(text.exitCode, 1);
  // In the order the listing found them; the columns as wide as the widest.
  for (const char* line : {"DIFFERENCE       PATH                  LOCAL      DEVICE\n",
                           "\nonly_on_device   renamed/extra.txt     -          9 Bytes\n",
                           "\nother_size       deep/1/2/3/leaf.bin   4 KB       7 Bytes\n",
                           "\nmissing          notes.txt             10 Bytes   -\n"}) {
    // Each row is looked up by itself, so the order of the rows is not tested. The line breaks
    // around a row tie it to a whole line, including the padding of its columns.
    EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  }
  EXPECT_TRUE(text.out.ends_with("differs from " + folder_ +
                                 " as last scanned (names and sizes): 1 missing on the device, 1 of another size, 1 "
                                 "only on the device; 7 files equal.\n"))
      << text.out;

  auto full = Cli({"backups", "verify", "-d", folder_, "--full", "-o", "json"});
  EXPECT_EQ(full.exitCode, 1);
  nlohmann::json fullJob = JSONOf(full);
  EXPECT_EQ(Differences(fullJob),
            (std::vector<std::string>{"missing notes.txt", "only_on_device renamed/extra.txt",
                                      "other_content photos/2024/thumb.jpg", "other_size deep/1/2/3/leaf.bin"}));
  // One fewer than the quick check's 7: thumb.jpg has moved from equal to other_content.
  EXPECT_EQ(fullJob["counts"]["equal"], 6);
}

TEST_P(CopyTest, RestoreBringsTheFolderAndASubPathBackByteForByteWithTheirTimes) {
  ASSERT_NO_FATAL_FAILURE(BackedUp());
  const auto stored = ReadTree(stored_);
  const std::string whole = dir_.Join("restored/whole");  // its parent does not exist either
  auto r = Cli({"backups", "restore", "-d", folder_, "--to", whole});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Restored 9 files (1 MB) of " + folder_ + " into " + whole + ".\n");
  // Compares the restored tree with the original folder, not with the device's copy, so the whole
  // way there and back is covered.
  EXPECT_EQ(ReadTree(whole), ReadTree(folder_));
  EXPECT_EQ(Mtimes(whole), Mtimes(folder_)) << "the times the files had when they were hashed";

  const std::string part = dir_.Join("restored/part");
  fs::create_directories(part);  // empty: allowed
  auto sub = Cli({"backups", "restore", "-d", folder_, "--to", part, "--path", "photos/2024", "-o", "json"});
  ASSERT_EQ(sub.exitCode, 0) << sub.out << sub.err;
  EXPECT_EQ(JSONOf(sub)["counts"], nlohmann::json({{"restored", 2}}));
  // Not const, because operator[] on a map may insert.
  auto want = SampleTree();
  // The files keep their path from the top of the folder: they land in part/photos/2024, not
  // directly in part.
  EXPECT_EQ(ReadTree(part), (std::map<std::string, std::string>{{"photos/2024/holiday.raw", want["photos/2024/holiday.raw"]},
                                                               {"photos/2024/thumb.jpg", want["photos/2024/thumb.jpg"]}}));
  EXPECT_EQ(ReadTree(stored_), stored) << "a restore changes nothing on the device";
}

TEST_P(CopyTest, RestoreRefusesTargetsAndPathsThatItMustNotWrite) {
  ASSERT_NO_FATAL_FAILURE(BackedUp());
  const auto before = ReadTree(folder_);
  const auto times = Mtimes(folder_);
  const std::string full = dir_.Join("full");
  // One file is enough to make the target count as not empty. Its content is compared afterwards
  // to show that the refusal left it alone.
  WriteTree(full, {{"keep.txt", "mine"}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The folder itself and anything inside it are refused as targets, the latter even with
  // --overwrite. The path "photos/../../x" starts inside the folder, but its second ".." climbs
  // above it, so looking at the first component alone would not be enough.
  const Case cases[] = {
      {"a target that is not empty", {"--to", full}, "restore target " + full + " is not empty"},
      {"the folder itself", {"--to", folder_}, "restore target " + folder_ + " is the backed-up folder itself"},
      {"inside the folder, even with --overwrite", {"--to", folder_ + "/photos", "--overwrite"}, "lies inside the backed-up folder"},
      {"a path that leaves the folder", {"--to", dir_.Join("n1"), "--path", "photos/../../x"}, "leaves the folder"},
      {"an absolute path", {"--to", dir_.Join("n2"), "--path", "/etc"}, "must be relative to the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"backups", "restore", "-d", folder_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Cli(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Error: 400 Bad Request - ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadTree(full), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
  // The refusal comes before the target directory is created.
  EXPECT_FALSE(fs::exists(dir_.Join("n1")));
  EXPECT_EQ(ReadTree(folder_), before);
  // Contents alone would not show a file rewritten with the same bytes; the times do.
  EXPECT_EQ(Mtimes(folder_), times);

  // With --overwrite, a link in the target is not gone through: what lies
  // below it is refused, the rest restored.
  const std::string outside = dir_.Join("outside");
  fs::create_directories(outside);
  const std::string linked = dir_.Join("linked");
  fs::create_directories(linked);
  // The link takes the place of a directory that the restore needs, so following it would put
  // files into "outside".
  fs::create_directory_symlink(outside, linked + "/photos");
  auto r = Cli({"backups", "restore", "-d", folder_, "--to", linked, "--overwrite", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  nlohmann::json job = JSONOf(r);
  EXPECT_EQ(Differences(job), (std::vector<std::string>{"failed photos/2023/old.jpg", "failed photos/2024/holiday.raw",
                                                        "failed photos/2024/thumb.jpg"}));
  // Three of the nine files lie under photos and fail; the other 6 are restored all the same. One
  // refused path does not end the job, but it does make the exit code 1.
  EXPECT_EQ(job["counts"]["restored"], 6);
  EXPECT_TRUE(ReadTree(outside).empty()) << "nothing written through the link";
}

TEST_P(CopyTest, RestoreKeepsAFileThatIsNotAsSentAsMismatch) {
  ASSERT_NO_FATAL_FAILURE(BackedUp());
  std::string corrupt = testing::ReadFile(stored_ + "/photos/2023/old.jpg");
  // Flips one bit and keeps the size at 3000 bytes, so the damage shows only in the file's hash.
  corrupt[10] ^= 1;
  WriteTree(stored_, {{"photos/2023/old.jpg", corrupt}});
  const std::string target = dir_.Join("restored");
  auto r = Cli({"backups", "restore", "-d", folder_, "--to", target});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("mismatch   photos/2023/old.jpg   XXH64 "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Restored 8 files of 9 files of " + folder_ + " into " + target +
                              ": 1 not as sent (kept as NAME.mismatch).\n"))
      << r.out;
  auto got = ReadTree(target);
  // The proper name must stay free: a user who finds old.jpg may take it for the file that was
  // backed up. The bytes that did arrive are kept beside it under the longer name, and the other
  // files are restored as usual.
  EXPECT_EQ(got.count("photos/2023/old.jpg"), 0u);
  EXPECT_EQ(got["photos/2023/old.jpg.mismatch"], corrupt);
  EXPECT_EQ(got["photos/2024/thumb.jpg"], SampleTree()["photos/2024/thumb.jpg"]);
}

// Runs each TEST_P above twice, with the copy on the device's own endpoint and on nginx, and puts
// the endpoint into the test's name.
INSTANTIATE_TEST_SUITE_P(Endpoints, CopyTest, ::testing::Values(Endpoint::kDevice, Endpoint::kNginx), EndpointName);

// Ctrl-C stops a restore on the agent: the command says so, and no file is
// left half written under its name.
TEST_F(E2ETest, InterruptedRestoreStopsOnTheAgentAndLeavesNoPartialFile) {
  const std::string folder = dir_.Join("data");
  WriteTree(folder, {{"big.bin", Bytes(4 * 1024 * 1024, 9)}, {"small.txt", "small"}});
  // Slows the download down so that the 4 MiB file is still on its way when the signal arrives. A
  // rate that is too high would let the restore finish first.
  ASSERT_TRUE(StartSim({"--download-rate", "200000"}));
  ASSERT_TRUE(StartAgent());
  auto started = Cli({"backups", "start", "-d", folder, "-b", kDest});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s)));

  const std::string target = dir_.Join("restored");
  // Started as a child process and not through Cli(), which hands back a finished result: the test
  // has to signal the command while it runs.
  ChildProcess cli({halvo::testing::built::kCli, "-s", "http://127.0.0.1:" + std::to_string(agentPort_),
                    "--config-folder", configDir_, "backups", "restore", "-d", folder, "--to", target},
                   {{"HALVO_CLIENT_BACKUP_API_KEY", halvo::testing::kUnset}});
  // Ctrl-C once the big file is being written, its progress on stderr.
  auto leftovers = [&] {
    size_t n = 0;
    // The target may not exist yet, and temporaries can vanish during the walk. With an error code
    // the iteration then ends quietly where it would otherwise throw, and the count so far is
    // returned.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      n += it->path().filename().string().starts_with(".halvo-restore-");
    }
    return n;
  };
  Context writing = Context::Background().WithTimeout(Scaled(20s));
  while (leftovers() == 0 && writing.SleepFor(10ms)) {
  }
  // The loop also ends when its time is up, so this tells a started write from a timeout.
  ASSERT_GT(leftovers(), 0u) << cli.Transcript();
  ASSERT_TRUE(cli.WaitForLine(ChildProcess::kErr, "restore: ", Scaled(20s))) << cli.Transcript();
  cli.Signal(SIGINT);
  auto exit = cli.WaitForExit(Scaled(20s));
  ASSERT_TRUE(exit) << cli.Transcript();
  // 128 plus 2, the number of SIGINT: the shell convention for a command ended by Ctrl-C.
  EXPECT_EQ(*exit, 130) << cli.Transcript();
  EXPECT_TRUE(cli.WaitForLine(ChildProcess::kOut, "The restore was stopped.", Scaled(5s))) << cli.Transcript();
  EXPECT_TRUE(cli.WaitForLine(ChildProcess::kErr, "stopping the restore...", Scaled(5s))) << cli.Transcript();
  // The temporary goes when its read ends; the big file never got its name.
  Context wait = Context::Background().WithTimeout(Scaled(10s));
  while (leftovers() > 0 && wait.SleepFor(50ms)) {
  }
  EXPECT_EQ(leftovers(), 0u);
  // Only the big file is checked. Whether small.txt was restored before the signal depends on
  // timing, so the test does not ask.
  EXPECT_FALSE(fs::exists(target + "/big.bin"));
}

}  // namespace
}  // namespace halvo::e2e
