/*
 * Checks where FindAPIKey takes the key from: the flag's text and the config folder are passed in,
 * the environment is read by the call itself. The result has two layers, an error for a key file
 * that cannot be read and an empty optional when no source holds a key. The environment belongs to
 * the whole process, so the fixture clears the variable before and after each test.
 */
#include "cli/cmd/api_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace halvo::cli {
namespace {

using halvo::testing::TempDir;

class APIKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kAPIKeyEnvironment); }
  void TearDown() override { ::unsetenv(kAPIKeyEnvironment); }
  TempDir dir_;
};

TEST_F(APIKeyTest, SourcesInOrderOfPrecedence) {
  struct Case {
    const char* name;
    const char* flag;
    const char* env;        // nullptr: unset
    const char* file;       // nullptr: no file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"flag before environment and file", "k-flag", "k-env", "k-file", "k-flag"},
      {"environment before file", "", "k-env", "k-file", "k-env"},
      {"empty environment falls through", "", "", "k-file", "k-file"},
      {"file trimmed of white space", "", nullptr, "  k-file\r\n\n", "k-file"},
      {"file with only white space", "", nullptr, " \n\t", std::nullopt},
      {"no source at all", "", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that a key file from an earlier case cannot answer for one
    // that has none.
    TempDir folder;
    // The unset branch is needed as well, or the value of the case before would still be there.
    if (c.env) ::setenv(kAPIKeyEnvironment, c.env, 1); else ::unsetenv(kAPIKeyEnvironment);
    if (c.file) folder.WriteFile(kAPIKeyFileName, c.file);
    auto key = FindAPIKey(c.flag, folder.path());
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(*key, c.want);
  }
}

TEST_F(APIKeyTest, MissingConfigFolderMeansNoKey) {
  auto key = FindAPIKey("", dir_.Join("does/not/exist"));
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(*key, std::nullopt);
}

TEST_F(APIKeyTest, UnreadableKeyFileIsAnError) {
  // A folder in the key file's place cannot be read, even by root.
  std::filesystem::create_directories(dir_.Join(kAPIKeyFileName));
  auto key = FindAPIKey("", dir_.path());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "read api key: read " + dir_.Join(kAPIKeyFileName) + ": Is a directory");
}

}  // namespace
}  // namespace halvo::cli
