/*
 * Tests where the API key comes from: a non-empty environment variable wins, otherwise the key
 * file in the given folder is read, and a missing file is created with a random key. The fixture
 * clears the variable before each test so that the file path is taken unless a test sets it. The
 * constant-time comparison of keys is tested at the end.
 */
#include "agent/api/api_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "support/temp_dir.h"

namespace halvo::api {
namespace {

using halvo::testing::ReadFile;
using halvo::testing::TempDir;

class APIKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(kAPIKeyEnv); }
  void TearDown() override {
    if (saved_) {
      setenv(kAPIKeyEnv, saved_->c_str(), 1);
    } else {
      unsetenv(kAPIKeyEnv);
    }
  }
  std::string KeyFile() const { return dir_.Join(kAPIKeyFileName); }

  // Initialised while the fixture is constructed, which is before SetUp() clears the variable. The
  // value is copied because the pointer from getenv need not survive later changes to the
  // environment.
  std::optional<std::string> saved_ = getenv(kAPIKeyEnv) ? std::optional<std::string>(getenv(kAPIKeyEnv)) : std::nullopt;
  TempDir dir_;
};

TEST_F(APIKeyTest, MissingFileIsCreatedPrivateWithARandomKey) {
  auto key = LoadOrCreateAPIKey(dir_.path());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}"))) << *key;
  // The file ends in a newline that is not part of the key; reading it back trims it off again.
  EXPECT_EQ(ReadFile(KeyFile()), *key + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back, not rewritten; a second folder gets another key.
  auto again = LoadOrCreateAPIKey(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  TempDir other;
  auto second = LoadOrCreateAPIKey(other.path());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *key);
}

TEST_F(APIKeyTest, ExistingFileIsTrimmedAndNeverRewritten) {
  // Only the ends are trimmed, the inner space stays. The unusual mode 0640 set next would reveal
  // a file that was replaced by a fresh one with mode 0600.
  dir_.WriteFile(kAPIKeyFileName, "  my-own key\t\n\n");
  ::chmod(KeyFile().c_str(), 0640);
  auto key = LoadOrCreateAPIKey(dir_.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "my-own key");
  EXPECT_EQ(ReadFile(KeyFile()), "  my-own key\t\n\n");
  struct stat st {};
  ::stat(KeyFile().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(APIKeyTest, EnvironmentWinsAndCreatesNoFile) {
  setenv(kAPIKeyEnv, "from-env", 1);
  auto key = LoadOrCreateAPIKey(dir_.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "from-env");
  struct stat st {};
  EXPECT_NE(::stat(KeyFile().c_str(), &st), 0);

  setenv(kAPIKeyEnv, "", 1);  // empty counts as unset
  auto fromFile = LoadOrCreateAPIKey(dir_.path());
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->size(), 64u);
}

TEST_F(APIKeyTest, UnusableFilesAreErrorsWithoutTheKey) {
  // White space alone is trimmed to nothing, which is an error and not a reason to generate a new
  // key over the existing file.
  dir_.WriteFile(kAPIKeyFileName, " \n");
  auto empty = LoadOrCreateAPIKey(dir_.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), KeyFile() + " is empty");

  auto noFolder = LoadOrCreateAPIKey(dir_.Join("missing"));
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error().text().find("No such file or directory"), std::string::npos) << noFolder.error().text();
}

TEST(ConstantTimeEqualsTest, Table) {
  const std::tuple<const char*, const char*, bool> kCases[] = {
      {"abc", "abc", true}, {"abd", "abc", false}, {"ab", "abc", false}, {"abcd", "abc", false},
      {"", "abc", false},   {"", "", true},
  };
  for (const auto& [given, expected, want] : kCases) {
    SCOPED_TRACE(std::string(given) + " vs " + expected);
    EXPECT_EQ(ConstantTimeEquals(given, expected), want);
  }
  // The explicit length keeps the NUL, so four bytes meet three. A comparison that stopped at the
  // NUL would call them equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("abc\0", 4), "abc"));
}

}  // namespace
}  // namespace halvo::api
