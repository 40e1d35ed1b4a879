// The same rules and the same tree through our matcher and through git's own
// (`git check-ignore --no-index`), path by path: both must leave out the
// same paths and name the same deciding line. Skipped where git is missing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/ignore/ignore_rules.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvo::ignore {
namespace {

namespace fs = std::filesystem;
using halvo::testing::RunProcess;
using halvo::testing::TempDir;

// Every rule of the syntax at least once, with the files each one is about.
constexpr const char* kRules =
    "# build outputs\n"
    "*.tmp\n"
    "!keep.tmp\n"
    "/build\n"
    "logs/\n"
    "doc/*.txt\n"
    "**/cache\n"
    "out/**\n"
    "!out/keep\n"
    "a/**/b\n"
    "\n"
    "[0-9]x.dat\n"
    "[!a-c]y.dat\n"
    "[^d]z.dat\n"
    "[[:upper:]]u.dat\n"
    "sp\\ ace\\ \n"
    "trail   \n"
    "\\#hash\n"
    "\\!bang\n"
    "q?.c\n"
    "src/**/gen/\n"
    "*.o\n"
    "!important.o\n"
    "deep/*/mid\n"
    "foo**/bar\n"
    "x**y\n"
    "node_modules/\n"
    "!node_modules/keep.js\n"
    "*.bak\r\n"
    "literal\\*star\n";

const char* const kFiles[] = {
    "a.tmp", "keep.tmp", "sub/b.tmp", "sub/keep.tmp", "build/x", "src/build/y", "logs/z", "sub/logs",
    "doc/a.txt", "doc/sub/b.txt", "cache/c", "x/y/cache/d", "out/keep", "out/other", "out/sub/f",
    "a/b", "a/x/b", "a/x/y/b", "ab", "1x.dat", "ax.dat", "dy.dat", "ay.dat", "az.dat", "dz.dat",
    "Uu.dat", "uu.dat", "sp ace ", "sp ace", "trail", "#hash", "!bang", "q1.c", "qq.c", "q12.c",
    "src/gen/g.c", "src/x/gen/h.c", "src/gen2/i.c", "m.o", "important.o", "deep/1/mid", "deep/1/2/mid",
    "foox/y/bar", "foo/bar", "xay", "xa/y", "node_modules/keep.js", "node_modules/lib/index.js",
    "old.bak", "literal*star", "literalxstar", "plain.txt",
};

// git from the PATH, or empty.
std::string GitProgram() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is inclusive so that an empty entry after a last colon is still looked at: for
  // "/usr/bin:" the second round starts at 9, the length of the text, and tries "./git".
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry in PATH stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Our decision for every path of the tree below `root`, as "line" or "-".
std::map<std::string, std::string> Ours(const IgnoreRules& rules, const std::string& root) {
  std::map<std::string, std::string> out;
  // Yields directories as well as files, which the directory-only patterns need to be tested on
  // the directory itself.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    Decision d = rules.DecidePath(rel, e.is_directory());
    out[rel] = d.LeftOut() ? std::to_string(d.line) : (d.line ? "!" + std::to_string(d.line) : "-");
  }
  return out;
}

// git's, from `check-ignore -v -n`: "source:line:pattern<TAB>path" per path,
// "::<TAB>path" where no line matched.
std::map<std::string, std::string> Git(const std::string& rulesFile, const std::string& gitDir,
                                       const std::string& root, const std::vector<std::string>& paths) {
  // The rules go in as the excludes file, so the tree needs no ignore file of its own. The
  // settings are fixed on the command line: case counts, and non-ASCII names would not be quoted.
  // With -n, git also answers for paths that no line matches, which the size check in the test
  // relies on.
  std::vector<std::string> argv = {GitProgram(), "--git-dir=" + gitDir, "--work-tree=" + root, "-c",
                                   "core.excludesFile=" + rulesFile, "-c", "core.ignoreCase=false", "-c",
                                   "core.quotePath=false", "check-ignore", "--no-index", "-v", "-n", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  // Keeps the machine's system-wide settings and the user's own out of the comparison, as either
  // could bring further rules.
  auto r = RunProcess(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", root + "/.."}, {"XDG_CONFIG_HOME", root + "/.."}},
                      root);
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
    std::string record = r.out.substr(start, nl - start);
    start = nl + 1;
    size_t tab = record.find('\t');
    size_t colon1 = record.find(':');
    // Without a first colon the search starts again at 0 and finds nothing either, so the check
    // below needs to look at the second colon alone.
    size_t colon2 = record.find(':', colon1 + 1);
    // Both colons must come before the tab; a colon found later belongs to the path. The source
    // name must hold no colon itself, or the line number would be cut from the wrong place.
    if (tab == std::string::npos || colon2 == std::string::npos || colon2 > tab) {
      ADD_FAILURE() << "unexpected line from git: " << record;
      continue;
    }
    std::string line = record.substr(colon1 + 1, colon2 - colon1 - 1);
    std::string pattern = record.substr(colon2 + 1, tab - colon2 - 1);
    // For "rules:3:!keep.tmp", a tab and "keep.tmp", the line is "3" and the pattern begins with
    // "!", which gives "!3". For "::" the line is empty, which gives "-".
    out[record.substr(tab + 1)] = line.empty() ? "-" : (pattern.starts_with("!") ? "!" + line : line);
  }
  return out;
}

TEST(GitReferenceTest, SameDecisionsAndLinesAsGitForEveryPathOfTheTree) {
  if (GitProgram().empty()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string root = dir.Join("tree");
  for (const char* f : kFiles) dir.WriteFile(std::string("tree/") + f, "x");
  const std::string rulesFile = dir.WriteFile("rules", kRules);
  // The repository lies beside the tree, not in it, so that its files do not turn up among the
  // compared paths.
  const std::string gitDir = dir.Join("git");
  ASSERT_EQ(RunProcess({GitProgram(), "init", "-q", "--bare", gitDir}).exitCode, 0);

  auto ours = Ours(IgnoreRules::Parse(kRules), root);
  std::vector<std::string> paths;
  // Git is asked about exactly the paths that our side decided, directories included.
  for (const auto& [path, decision] : ours) paths.push_back(path);
  auto theirs = Git(rulesFile, gitDir, root, paths);
  ASSERT_EQ(theirs.size(), ours.size()) << "git answered for fewer paths";
  for (const auto& [path, decision] : ours) {
    // A path git did not answer for would read as an empty string here, which equals none of our
    // three forms, so it fails too.
    EXPECT_EQ(decision, theirs[path]) << path;
  }
  // The tree does exercise both sides.
  int leftOut = 0;
  // Only a plain line number begins with a digit; "!3" and "-" count as kept. The cast is needed
  // because isdigit is undefined for negative char values.
  for (const auto& [path, decision] : ours) leftOut += std::isdigit(static_cast<unsigned char>(decision[0])) ? 1 : 0;
  // Two matchers that decide nothing would agree as well, so both outcomes must occur often enough
  // to mean something.
  EXPECT_GT(leftOut, 20);
  EXPECT_GT(static_cast<int>(ours.size()) - leftOut, 20);
}

}  // namespace
}  // namespace halvo::ignore
