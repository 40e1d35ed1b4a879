// The page `ui` hands the opener: where it goes, what it holds, and that
// neither a loose folder nor links lead it anywhere else.
#include "cli/cmd/forwarding_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace halvo::cli {
namespace {

namespace fs = std::filesystem;
using halvo::testing::TempDir;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ForwardingPageTest, FolderIsTheRuntimeOneWhenThereIsOne) {
  EXPECT_EQ(ForwardingFolder("/run/user/1000", "/home/u/.config/h"), "/run/user/1000/halvo-client-backup");
  EXPECT_EQ(ForwardingFolder("", "/home/u/.config/h"), "/home/u/.config/h/status-page");
}

TEST(ForwardingPageTest, PageForwardsToTheAddressWithTheAddressEscaped) {
  TempDir dir;
  auto page = WriteForwardingPage(dir.Join("p"), "http://h:1/ui/#key=a%2B\"<x>&'");
  ASSERT_TRUE(page) << page.error().text();
  const std::string text = Read(*page);
  const std::string escaped = "http://h:1/ui/#key=a%2B&quot;&lt;x&gt;&amp;&#39;";
  EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<a href=\"" + escaped + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find("<script"), std::string::npos);
  EXPECT_EQ(Mode(*page), 0600u);
  EXPECT_EQ(Mode(dir.Join("p")), 0700u);
}

TEST(ForwardingPageTest, LooseFolderIsTightenedAndLinksAreNeverFollowed) {
  TempDir dir;
  // A folder left readable by others is made the user's alone.
  fs::create_directory(dir.Join("loose"));
  fs::permissions(dir.Join("loose"), fs::perms(0755));
  auto loose = WriteForwardingPage(dir.Join("loose"), "http://h/ui/#key=k");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(Mode(dir.Join("loose")), 0700u);

  // A link in place of the page is replaced, not written through.
  fs::create_directory(dir.Join("elsewhere"));
  const std::string target = dir.Join("elsewhere/target");
  std::ofstream(target) << "untouched";
  fs::remove(*loose);
  fs::create_symlink(target, *loose);
  auto replaced = WriteForwardingPage(dir.Join("loose"), "http://h/ui/#key=k");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_FALSE(fs::is_symlink(*replaced));
  EXPECT_EQ(Read(target), "untouched");

  // A link in place of the folder is refused.
  fs::create_directory_symlink(dir.Join("elsewhere"), dir.Join("linked"));
  auto linked = WriteForwardingPage(dir.Join("linked"), "http://h/ui/#key=k");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "open " + dir.Join("linked") + ": Not a directory");
  EXPECT_FALSE(fs::exists(dir.Join("elsewhere/status-page.html")));
}

}  // namespace
}  // namespace halvo::cli
