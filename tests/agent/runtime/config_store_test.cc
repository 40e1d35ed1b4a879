/*
 * Checks the store that keeps backup settings per device and folder in config.yaml, together with
 * the encoder and decoder of that file. The fixture loads a store from a fresh temporary folder,
 * and tests then change it through Update, Delete or Forget and compare three views: the result of
 * the call, the settings in memory and the text on disk. Load has to come before changes that are
 * to be saved, since it decides which folder they go to. Later tests cover saves that fail, race
 * with each other or are killed halfway.
 */
#include "agent/runtime/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Whole seconds since the epoch, the unit of LastCreatedTime. Tests take a value before a change
// and compare with inclusive bounds, because the change may fall in the same second.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps only the permission bits, without the file type. If stat fails, the test is marked as
// failed and the zeroed struct yields 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  // Every test saves to dir_, as after the agent's start-up.
  void SetUp() override { ASSERT_TRUE(store_.Load(dir_.path())); }
  std::string File() const { return dir_.Join("config.yaml"); }
  // Sets just the two paths and leaves the other fields at their defaults, so tests that care
  // about pausing, history copies or creation time set those themselves.
  static FolderBackup Folder(const std::string& client, const std::string& backup) {
    FolderBackup f;
    f.ClientFolderPath = client;
    f.BackupFolderPath = backup;
    return f;
  }

  TempDir dir_;
  ConfigStore store_;
};

TEST_F(ConfigStoreTest, FirstLoadCreatesEmptyFileWithOwnerOnlyMode) {
  TempDir fresh;
  // Puts an entry in memory first, so the empty model at the end shows that Load replaces the
  // previous settings and does not merge into them.
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  ASSERT_TRUE(store_.Load(fresh.path()));
  EXPECT_EQ(ReadFile(fresh.Join("config.yaml")), "backup_settings: {}\n");
  EXPECT_EQ(Mode(fresh.Join("config.yaml")), 0600u);
  EXPECT_TRUE(store_.Model().BackupSettings.empty());
}

TEST_F(ConfigStoreTest, ChangesAreSavedToTheFolderLastLoaded) {
  TempDir other;
  ASSERT_TRUE(store_.Load(other.path()));
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  EXPECT_NE(ReadFile(other.Join("config.yaml")).find("/x"), std::string::npos);
  EXPECT_EQ(ReadFile(File()), "backup_settings: {}\n");
}

TEST_F(ConfigStoreTest, UpdateOfNewFolderWritesTheDocumentedText) {
  int64_t before = Now();
  auto changed = store_.Update("dev1", Folder("/Users/u/Docs", "/DATA/Backup"));
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  auto s = store_.FolderSettings("dev1", "/Users/u/Docs");
  ASSERT_TRUE(s);
  EXPECT_GE(s->LastCreatedTime, before);
  EXPECT_LE(s->LastCreatedTime, Now());
  EXPECT_EQ(ReadFile(File()),
            "backup_settings:\n"
            "    dev1:\n"
            "        /Users/u/Docs:\n"
            "            backupfolderpath: /DATA/Backup\n"
            "            lastcreatedtime: " + std::to_string(s->LastCreatedTime) + "\n"
            "            paused: false\n"
            "            keephistorycopy: true\n");
  EXPECT_EQ(Mode(File()), 0600u);
}

// A file from before folders were cleaned: its folders load under their
// clean form, two spellings of one folder become one entry (the clean one's
// settings), and the next save writes the file clean.
TEST_F(ConfigStoreTest, UncleanFolderKeysOfAnOlderFileLoadCleanAndAreSavedClean) {
  // Builds one folder entry as the encoder lays it out. The creation times 1 to 4 differ, so the
  // later comparisons also show which of the original entries survived.
  auto entry = [](const std::string& key, const std::string& backup, int created) {
    return "        " + key + ":\n            backupfolderpath: " + backup + "\n            lastcreatedtime: " +
           std::to_string(created) + "\n            paused: false\n            keephistorycopy: true\n";
  };
  // The first two keys name one folder and collapse to /x/X, where the entry already spelled clean
  // wins. The other two become /y/Y and /z/Z: doubled and trailing slashes go, and a/.. is
  // resolved.
  dir_.WriteFile("config.yaml", "backup_settings:\n    dev1:\n" + entry("/x/X", "clean", 1) + entry("/x/X/", "slash", 2) +
                                 entry("/y//Y/", "ydir", 3) + entry("/z/a/../Z", "z", 4));
  ASSERT_TRUE(store_.Load(dir_.path()));
  auto table = store_.DeviceFolderTable("dev1");
  ASSERT_TRUE(table);
  std::vector<std::string> keys;
  for (const auto& [key, settings] : *table) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/x/X", "/y/Y", "/z/Z"}));
  EXPECT_EQ(table->at("/x/X").BackupFolderPath, "clean");
  // Every spelling finds it.
  ASSERT_TRUE(store_.FolderSettings("dev1", "/y/Y/"));
  EXPECT_EQ(store_.FolderSettings("dev1", "/y/Y/")->BackupFolderPath, "ydir");

  // The trailing slash still finds the stored /z/Z, so this changes its backup folder and keeps
  // creation time 4 instead of adding a second entry.
  ASSERT_TRUE(store_.Update("dev1", Folder("/z/Z/", "z2")));
  EXPECT_EQ(ReadFile(File()), "backup_settings:\n    dev1:\n" + entry("/x/X", "clean", 1) + entry("/y/Y", "ydir", 3) +
                                  entry("/z/Z", "z2", 4));
  ASSERT_TRUE(store_.Delete("dev1", "/x/X/"));
  EXPECT_EQ(ReadFile(File()), "backup_settings:\n    dev1:\n" + entry("/y/Y", "ydir", 3) + entry("/z/Z", "z2", 4));
}

TEST_F(ConfigStoreTest, EncodingSortsKeysAndQuotesWhereYamlNeedsIt) {
  ConfigModel m;
  m.BackupSettings["b-dev"]["/z"] = BackupSettings{"", 5, true, false};
  // Each value here would change meaning if written plain: the colon and space would end the key,
  // and true would be read as a boolean. The empty backup folder of /z is quoted too, since a bare
  // empty value is a YAML null.
  m.BackupSettings["b-dev"]["/a: b"] = BackupSettings{"true", -1, false, true};
  m.BackupSettings["a-dev"] = {};
  auto text = EncodeConfig(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "backup_settings:\n"
            "    a-dev: {}\n"
            "    b-dev:\n"
            "        \"/a: b\":\n"
            "            backupfolderpath: \"true\"\n"
            "            lastcreatedtime: -1\n"
            "            paused: false\n"
            "            keephistorycopy: true\n"
            "        /z:\n"
            "            backupfolderpath: \"\"\n"
            "            lastcreatedtime: 5\n"
            "            paused: true\n"
            "            keephistorycopy: false\n");
  auto back = DecodeConfig(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->BackupSettings, m.BackupSettings);
}

// Folder paths can be far longer than the 1024 characters a YAML reader takes
// for a plain key; such a configuration must load again after its save.
TEST_F(ConfigStoreTest, LongDeviceAndFolderKeysSurviveASaveAndALoad) {
  const std::string longDevice(1500, 'd');
  // 1104 characters: over the limit like the device name, but the colon with a space and the
  // control character also force quoting, so long plain and long quoted keys are both covered.
  const std::string longPath = "/" + std::string(1100, 'p') + ": \x01";
  ConfigModel m;
  m.BackupSettings[longDevice][longPath] = BackupSettings{"/b", 7, true, false};
  m.BackupSettings[longDevice]["/short"] = BackupSettings{"/c", 8, false, true};
  m.BackupSettings["d"] = {};
  // Differs from the other long device only in its last character, so a reader or writer that cut
  // long keys would merge the two.
  m.BackupSettings[longDevice + "x"] = {};
  auto text = EncodeConfig(m);
  ASSERT_TRUE(text);
  // A long key takes YAML's explicit form, with a question mark before the key and the colon on a
  // line of its own. The short folder beside it keeps the ordinary form.
  EXPECT_NE(text->find("    ? " + longDevice + "\n    :\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("        /short:\n"), std::string::npos) << *text;
  auto back = DecodeConfig(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->BackupSettings, m.BackupSettings);
}

TEST_F(ConfigStoreTest, DecodingAcceptsAnyOrderIgnoresUnknownKeysAndRejectsWrongTypes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t devices;
  };
  const Case kCases[] = {
      {"empty file", "", true, 0},
      {"empty settings", "backup_settings:\n", true, 0},
      {"device without folders", "backup_settings:\n    d: {}\n", true, 1},
      {"other order and unknown keys",
       "other: 1\nbackup_settings:\n  d:\n    /x:\n      paused: true\n      extra: z\n      backupfolderpath: /b\n", true,
       1},
      {"not yaml", "backup_settings: [unclosed\n", false, 0},
      {"wrong type", "backup_settings:\n  d:\n    /x:\n      lastcreatedtime: soon\n", false, 0},
      {"settings not a mapping", "backup_settings: [1, 2]\n", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeConfig(c.text);
    EXPECT_EQ(m.has_value(), c.ok);
    if (m) {
      EXPECT_EQ(m->BackupSettings.size(), c.devices);
    }
  }
  // Index 3 is the case with other order and unknown keys, so a case inserted before it must shift
  // this index. Fields absent from the file decode to 0 and false, also for keephistorycopy,
  // unlike Update, which turns an unset value into true.
  auto m = DecodeConfig(kCases[3].text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BackupSettings["d"]["/x"], (BackupSettings{"/b", 0, true, false}));
}

TEST_F(ConfigStoreTest, InvalidFileFailsLoadAndIsLeftUntouched) {
  // The bracket is never closed, so decoding fails. Load must return the error and must not write
  // the empty default it creates when no file exists, or the user's text would be lost.
  const std::string bad = "backup_settings: [oops\n";
  dir_.WriteFile("config.yaml", bad);
  auto r = store_.Load(dir_.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("decode config"), std::string::npos);
  EXPECT_EQ(ReadFile(File()), bad);
}

TEST_F(ConfigStoreTest, RepeatedUpdateReportsNoChangeAndDoesNotTouchTheFile) {
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  // With the file gone, any save would create it again, so its absence afterwards proves that
  // nothing was written.
  ASSERT_EQ(::unlink(File().c_str()), 0);
  auto again = store_.Update("d", Folder("/x", "/b"));
  ASSERT_TRUE(again);
  // The result has two layers: the first tells whether the call succeeded, the value inside
  // whether anything changed. Testing only the first would miss the difference.
  EXPECT_FALSE(*again);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ConfigStoreTest, ChangesKeepCreationTimeUnlessItIsNotPositive) {
  ConfigModel stored;
  stored.BackupSettings["d"]["/keep"] = BackupSettings{"/b", 1000, false, true};
  stored.BackupSettings["d"]["/zero"] = BackupSettings{"/b", 0, false, true};
  stored.BackupSettings["d"]["/neg"] = BackupSettings{"/b", -5, false, true};
  auto text = EncodeConfig(stored);
  ASSERT_TRUE(text);
  dir_.WriteFile("config.yaml", *text);
  ASSERT_TRUE(store_.Load(dir_.path()));
  int64_t before = Now();
  for (const char* path : {"/keep", "/zero", "/neg"}) {
    auto f = Folder(path, "/b");
    // Pausing makes each update a real change. The stored time 1000 then stays, while 0 and -5 are
    // replaced by the current time.
    f.Paused = true;
    f.LastCreatedTime = 42;  // never used
    auto r = store_.Update("d", f);
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(store_.FolderSettings("d", "/keep")->LastCreatedTime, 1000);
  EXPECT_TRUE(store_.FolderSettings("d", "/keep")->Paused);
  EXPECT_GE(store_.FolderSettings("d", "/zero")->LastCreatedTime, before);
  EXPECT_GE(store_.FolderSettings("d", "/neg")->LastCreatedTime, before);
}

TEST_F(ConfigStoreTest, KeepHistoryCopyDefaultsToTrueAndFalseIsKept) {
  auto f = Folder("/x", "/b");
  f.KeepHistoryCopy = false;
  ASSERT_TRUE(store_.Update("d", f));
  EXPECT_FALSE(store_.FolderSettings("d", "/x")->KeepHistoryCopy);
  // An unset value means the default true, not "leave what is stored", so this update turns the
  // stored false into true and reports a change.
  f.KeepHistoryCopy.reset();
  auto r = store_.Update("d", f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(store_.FolderSettings("d", "/x")->KeepHistoryCopy);
}

TEST_F(ConfigStoreTest, DeleteOfUnknownDeviceOrFolderLogsAndWritesNothing) {
  LogCapture log;
  ASSERT_TRUE(store_.Delete("ghost", "/x"));
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  ASSERT_EQ(::unlink(File().c_str()), 0);
  ASSERT_TRUE(store_.Delete("d", "/y"));
  EXPECT_FALSE(std::filesystem::exists(File()));
  // Strips the date and time from each log line, which differ on every run, so the rest can be
  // compared exactly.
  std::string out = std::regex_replace(log.Out(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "");
  EXPECT_EQ(out, "INFO:  No folder backup found for device ghost\nINFO:  No backup of folder /y found for device d\n");
}

TEST_F(ConfigStoreTest, DeletingTheLastFolderLeavesAnEmptyDeviceMapping) {
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  ASSERT_TRUE(store_.Delete("d", "/x"));
  EXPECT_EQ(ReadFile(File()), "backup_settings:\n    d: {}\n");
}

// A stopped folder leaves memory at once and the file at the next save.
TEST_F(ConfigStoreTest, ForgetDropsTheEntryAndTheNextSaveWritesThatOut) {
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  const std::string saved = ReadFile(File());
  store_.Forget("d", "/x/");
  // Forgetting under an unknown device is harmless and leaves the other entries alone.
  store_.Forget("ghost", "/x");
  EXPECT_FALSE(store_.FolderSettings("d", "/x"));
  // Forget itself writes nothing. The entry leaves the file only when the update of /y saves the
  // whole model.
  EXPECT_EQ(ReadFile(File()), saved);
  ASSERT_TRUE(store_.Update("d", Folder("/y", "/b")));
  auto m = DecodeConfig(ReadFile(File()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BackupSettings["d"].count("/x"), 0u);
  EXPECT_EQ(m->BackupSettings["d"].count("/y"), 1u);
}

// Two stores share nothing: neither model nor file nor save order.
TEST_F(ConfigStoreTest, StoresKeepTheirOwnSettingsAndFiles) {
  TempDir otherDir;
  ConfigStore other;
  ASSERT_TRUE(other.Load(otherDir.path()));
  ASSERT_TRUE(other.Update("d", Folder("/other", "/b")));
  ASSERT_TRUE(store_.Update("d", Folder("/mine", "/b")));
  EXPECT_FALSE(store_.FolderSettings("d", "/other"));
  EXPECT_FALSE(other.FolderSettings("d", "/mine"));
  EXPECT_EQ(ReadFile(File()).find("/other"), std::string::npos);
  EXPECT_NE(ReadFile(otherDir.Join("config.yaml")).find("/other"), std::string::npos);
  // The other store's later save is not taken as one that already holds
  // this store's next change.
  ASSERT_TRUE(other.Update("d", Folder("/other2", "/b")));
  ASSERT_TRUE(store_.Update("d", Folder("/mine2", "/b")));
  EXPECT_NE(ReadFile(File()).find("/mine2"), std::string::npos);
}

TEST_F(ConfigStoreTest, LoadRemovesTemporariesThatAnInterruptedSaveLeft) {
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  const std::string text = ReadFile(File());
  // This text is valid YAML without /x, so the comparison below would notice if a leftover were
  // taken for the configuration.
  dir_.WriteFile("config.yaml.tmp-a1B2c3", "backup_settings:\n    d:\n");
  // The bare prefix with nothing after it counts as a temporary as well, whereas config.yaml.bak
  // lacks the tmp- part and has to stay.
  dir_.WriteFile("config.yaml.tmp-", "");
  dir_.WriteFile("config.yaml.bak", "kept: a file of the user's\n");
  ASSERT_TRUE(store_.Load(dir_.path()));
  EXPECT_EQ(ReadFile(File()), text);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "config.yaml.bak"}));
}

TEST_F(ConfigStoreTest, RewriteKeepsTheFilesPermissions) {
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  // 0640 differs from the 0600 of a newly created file, so a save that did not carry the old mode
  // over would show up here.
  ASSERT_EQ(::chmod(File().c_str(), 0640), 0);
  ASSERT_TRUE(store_.Update("d", Folder("/y", "/b")));
  EXPECT_EQ(Mode(File()), 0640u);
}

TEST_F(ConfigStoreTest, FailedSaveKeepsTheChangeInMemoryAndTheOldFileWhole) {
  // A subfolder of dir_, so that it can be renamed away while the store still saves to its old
  // path.
  const std::string loaded = dir_.Join("cfg");
  const std::string moved = dir_.Join("moved");
  std::filesystem::create_directory(loaded);
  ASSERT_TRUE(store_.Load(loaded));
  ASSERT_TRUE(store_.Update("d", Folder("/x", "/b")));
  std::string before = ReadFile(loaded + "/config.yaml");
  // A folder that cannot take the temporary file fails the save (also as root).
  std::filesystem::rename(loaded, moved);
  auto r = store_.Update("d", Folder("/y", "/b"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos) << r.error().text();
  // An error from Update does not mean the change was undone: the new folder stays in memory
  // although the file lacks it.
  EXPECT_TRUE(store_.FolderSettings("d", "/y"));
  EXPECT_EQ(ReadFile(moved + "/config.yaml"), before);
  EXPECT_FALSE(std::filesystem::exists(loaded)) << "the save made no folder";
  // The one entry is config.yaml itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(moved), {}), 1) << "no temporary file left";
}

// Saves run outside the configuration's lock; whatever order they finish
// in, the file ends with the last state, not an older one.
TEST_F(ConfigStoreTest, ConcurrentChangesLeaveTheFileWithTheLastState) {
  constexpr int kThreads = 8;
  constexpr int kChanges = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kChanges; ++i) {
        // Thread and index together make every folder unique, so no thread changes another's
        // entries and the final count is predictable.
        std::string folder = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(store_.Update("d", Folder(folder, "/b")));
        // Every third folder goes again, so deletes race with additions.
        if (i % 3 == 0) {
          EXPECT_TRUE(store_.Delete("d", folder));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = ReadFile(File());
  auto m = DecodeConfig(text);
  ASSERT_TRUE(m) << text;
  // Of the indices 0 to 14, five are divisible by 3 (0, 3, 6, 9, 12) and deleted again, which
  // leaves 8 * (15 - 5) = 80 folders. The 5 has to follow if kChanges is altered.
  EXPECT_EQ(m->BackupSettings["d"].size(), static_cast<size_t>(kThreads * (kChanges - 5))) << text;
  // Compares with memory too, since an older save finishing last would leave a file that decodes
  // well but lags behind the model.
  EXPECT_EQ(m->BackupSettings, store_.Model().BackupSettings) << text;
}

TEST_F(ConfigStoreTest, KillDuringSavesNeverLeavesATruncatedFile) {
  ASSERT_TRUE(store_.Update("d", Folder("/seed", "/b")));
  for (int round = 0; round < 5; ++round) {
    // The child works on its own copy of the store but on the same file, so the parent's model
    // keeps just /seed and every round starts from it.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no exit and ends only with the kill. The folder names repeat after 50, which
      // bounds the file's size, while the backup path is new each time, so each update is a change
      // that gets saved.
      for (int i = 0;; ++i) (void)store_.Update("d", Folder("/f" + std::to_string(i % 50), "/b" + std::to_string(i)));
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Each round waits 7 ms longer than the last, from 20 to 48 ms, so that the kill lands at
    // different points of a save. Whatever the moment, the file must be one complete version.
    std::string text = ReadFile(File());
    auto m = DecodeConfig(text);
    ASSERT_TRUE(m) << text;
    // A file cut off at a line end might still decode. As keys are written sorted, /seed comes
    // after all the /f folders, so a lost tail would take it along.
    EXPECT_TRUE(m->BackupSettings["d"].count("/seed")) << text;
  }
}

}  // namespace
}  // namespace halvo
