// The same rules and the same tree through our matcher and through git's own
// (`git check-ignore --no-index`), path by path: both must leave out the
// same paths and name the same deciding line (and, with ignore files in
// several directories, the same deciding file). Skipped where git is missing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ignore/folder_rules.h"
#include "common/ignore/ignore_rules.h"
#include "common/tree_walk.h"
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

// Near misses stand beside the matches: `sub/logs` is a plain file where `logs/` wants a
// directory, `sp ace` lacks the final space that the escaped pattern keeps, and `literalxstar`
// would match only if the escaped star acted as a wildcard. Parent directories come into being
// with the files and are compared as paths too.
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
  // The bound is `<=` so that a trailing colon still yields its last, empty element, which stands
  // for the current directory. With "/usr/bin:" the second pass starts at 9, the string's length,
  // where `substr` is still valid and gives "", so "./git" is tried.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/git";
    // The first executable hit wins, in PATH order. An empty return value is what makes both tests
    // skip.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Our decision for every path of the tree below `root`, as "line" or "-".
std::map<std::string, std::string> Ours(const IgnoreRules& rules, const std::string& root) {
  std::map<std::string, std::string> out;
  // Directories are visited as well as files, so a rule that leaves out a whole directory is
  // compared on the directory itself and on what lies below it.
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
  // `--no-index` makes git judge by the rules alone, and `-n` makes it answer for unmatched paths
  // too, without which the maps could not be compared one to one. Case folding and path quoting
  // are pinned because either could change a decision or the spelling of a path used as a key. The
  // `--` keeps a path from being taken for an option.
  std::vector<std::string> argv = {GitProgram(), "--git-dir=" + gitDir, "--work-tree=" + root, "-c",
                                   "core.excludesFile=" + rulesFile, "-c", "core.ignoreCase=false", "-c",
                                   "core.quotePath=false", "check-ignore", "--no-index", "-v", "-n", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  // The system configuration is switched off and the home directories point at the temporary
  // directory, so the settings of whoever runs the test cannot add rules. The working directory is
  // `root` because the paths are relative to it.
  auto r = RunProcess(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", root + "/.."}, {"XDG_CONFIG_HOME", root + "/.."}},
                      root);
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
    std::string record = r.out.substr(start, nl - start);
    start = nl + 1;
    size_t tab = record.find('\t');
    // Only the first two colons split the record, so a pattern with colons of its own, such as
    // `[[:upper:]]u.dat`, stays whole. This relies on the path of the rules file having no colon
    // in it.
    size_t colon1 = record.find(':');
    size_t colon2 = record.find(':', colon1 + 1);
    // Without a first colon, `colon1 + 1` wraps round to 0 and the second search fails as well, so
    // the one check on `colon2` covers both. A second colon after the tab belongs to the path, not
    // to the prefix.
    if (tab == std::string::npos || colon2 == std::string::npos || colon2 > tab) {
      ADD_FAILURE() << "unexpected line from git: " << record;
      continue;
    }
    std::string line = record.substr(colon1 + 1, colon2 - colon1 - 1);
    std::string pattern = record.substr(colon2 + 1, tab - colon2 - 1);
    // With `-v` git also reports a re-including line as the deciding one, so only the pattern's
    // first character tells the two apart. The escaped `\!bang` begins with a backslash and
    // therefore counts as leaving out.
    out[record.substr(tab + 1)] = line.empty() ? "-" : (pattern.starts_with("!") ? "!" + line : line);
  }
  return out;
}

TEST(GitReferenceTest, SameDecisionsAndLinesAsGitForEveryPathOfTheTree) {
  if (GitProgram().empty()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string root = dir.Join("tree");
  for (const char* f : kFiles) dir.WriteFile(std::string("tree/") + f, "x");
  // The rules file and the bare repository lie beside the tree, not in it, so neither shows up
  // among the compared paths.
  const std::string rulesFile = dir.WriteFile("rules", kRules);
  const std::string gitDir = dir.Join("git");
  ASSERT_EQ(RunProcess({GitProgram(), "init", "-q", "--bare", gitDir}).exitCode, 0);

  auto ours = Ours(IgnoreRules::Parse(kRules), root);
  std::vector<std::string> paths;
  for (const auto& [path, decision] : ours) paths.push_back(path);
  auto theirs = Git(rulesFile, gitDir, root, paths);
  // Checked before the loop because `theirs[path]` would quietly insert an empty string for a path
  // git did not answer for.
  ASSERT_EQ(theirs.size(), ours.size()) << "git answered for fewer paths";
  for (const auto& [path, decision] : ours) {
    EXPECT_EQ(decision, theirs[path]) << path;
  }
  // The tree does exercise both sides.
  int leftOut = 0;
  // Only a left-out decision starts with a digit; "-" and "!3" both count as kept.
  for (const auto& [path, decision] : ours) leftOut += std::isdigit(static_cast<unsigned char>(decision[0])) ? 1 : 0;
  // Guards against empty agreement: if no rule matched anywhere, both sides would say "-"
  // throughout and the comparison above would still pass.
  EXPECT_GT(leftOut, 20);
  EXPECT_GT(static_cast<int>(ours.size()) - leftOut, 20);
}

// Ignore files in several directories: a deeper file decides first, its
// patterns relative to its own directory, and a file inside a left-out
// directory is never read.
const std::map<std::string, std::string> kNestedRules = {
    {"", "*.log\n!keep.log\n/build\ndocs/*.tmp\n"},
    {"sub/", "*.bak\n!root.log\n/out\nx/**/y\n"},
    {"sub/deep/", "!*.bak\n*.txt\n/e.log\n"},
    {"other/", "*\n!*.c\n"},
    {"build/", "!*\n"},
};

// `sub/out/o` and `sub/deep/out/o` differ only in depth, which shows where `/out` in `sub/` is
// anchored. `other/a.c` and `other/inner/a.c` do the same for a re-include directly in a directory
// and one below a left-out directory.
const char* const kNestedFiles[] = {
    "a.log", "keep.log", "b.txt", "build/x", "docs/a.tmp", "docs/sub/b.tmp", "sub/a.bak", "sub/root.log",
    "sub/keep.log", "sub/out/o", "sub/deep/out/o", "sub/deep/c.bak", "sub/deep/d.txt", "sub/deep/e.log",
    "sub/deep/f.log", "sub/x/1/y", "sub/x/y", "sub/y", "other/a.c", "other/b.h", "other/inner/a.c", "plain.txt",
};

// Our decision for every path below `root` (the ignore files left out) as
// "file:line", "!file:line" for a re-include or "-": the directory above
// that is left out decides, otherwise the path's own decision in the scope
// of its directory.
void OursNested(const FolderRules& rules, const std::string& root, int dirFd, const std::string& relDir,
                const WalkFilter::Scope& scope, const std::string& inherited, std::map<std::string, std::string>& out) {
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(relDir.empty() ? root : root + "/" + relDir)) entries.push_back(e);
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    const bool isDir = e.is_directory();
    // Non-empty only below a left-out directory; every path there takes over that directory's
    // decision and the rules are not asked again.
    std::string decided = inherited;
    if (decided.empty()) {
      EntryDecision d = rules.DecideEntry(scope, rel, name, isDir ? EntryType::kDirectory : EntryType::kRegular, dirFd);
      std::string where = d.source ? d.source->File() + ":" + std::to_string(d.rule.line) : "";
      decided = d.leftOut ? where : (d.rule.line ? "!" + where : "-");
    }
    // The ignore files have different names in the two trees, so they have no counterpart to be
    // compared with.
    if (name != std::string(kIgnoreFileName)) out[rel] = decided;
    if (!isDir) continue;
    int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0);
    const bool leftOut = decided != "-" && decided[0] != '!';
    WalkFilter::Scope inner = leftOut ? scope : rules.EnterDirectory(scope, rel, child, nullptr);
    OursNested(rules, root, child, rel, inner, leftOut ? decided : "", out);
    ::close(child);
  }
}

// Two trees with the same files are needed because each side looks for its own ignore file name;
// the rule texts are identical, so line numbers can be compared directly.
TEST(GitReferenceTest, IgnoreFilesInEveryDirectoryDecideAsGitsDo) {
  if (GitProgram().empty()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string ours = dir.Join("ours"), theirs = dir.Join("theirs");
  for (const char* f : kNestedFiles) {
    dir.WriteFile(std::string("ours/") + f, "x");
    dir.WriteFile(std::string("theirs/") + f, "x");
  }
  for (const auto& [where, text] : kNestedRules) {
    dir.WriteFile("ours/" + where + std::string(kIgnoreFileName), text);
    dir.WriteFile("theirs/" + where + ".gitignore", text);
  }
  const std::string gitDir = dir.Join("git");
  ASSERT_EQ(RunProcess({GitProgram(), "init", "-q", "--bare", gitDir}).exitCode, 0);

  auto rules = FolderRules::Load(ours);
  int rootFd = ::open(ours.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  std::map<std::string, std::string> mine;
  // The walk starts with the scope of the top directory, and `rootFd` has to stay open until the
  // recursion is over, since entries are judged and opened relative to it.
  OursNested(*rules, ours, rootFd, "", rules->EnterDirectory(nullptr, "", rootFd, nullptr), "", mine);
  ::close(rootFd);

  std::vector<std::string> paths;
  for (const auto& [path, decision] : mine) paths.push_back(path);
  // Here `core.excludesFile` names a path the test never creates, which leaves the `.gitignore`
  // files of the tree as the source of rules.
  std::vector<std::string> argv = {GitProgram(), "--git-dir=" + gitDir, "--work-tree=" + theirs, "-c",
                                   "core.excludesFile=" + dir.Join("none"), "-c", "core.ignoreCase=false", "-c",
                                   "core.quotePath=false", "check-ignore", "--no-index", "-v", "-n", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto r = RunProcess(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path()}},
                      theirs);
  EXPECT_EQ(r.err, "");
  // "source:line:pattern<TAB>path", "::<TAB>path" where no line matched.
  std::map<std::string, std::string> git;
  std::istringstream lines(r.out);
  for (std::string record; std::getline(lines, record);) {
    size_t tab = record.find('\t');
    size_t colon1 = record.find(':');
    size_t colon2 = record.find(':', colon1 + 1);
    // `npos` is larger than any tab position, so `colon2 < tab` also rejects a record without a
    // second colon. An unmatched path passes with colons at 0 and 1 and the tab at 2.
    ASSERT_TRUE(tab != std::string::npos && colon2 < tab) << record;
    std::string source = record.substr(0, colon1);
    std::string line = record.substr(colon1 + 1, colon2 - colon1 - 1);
    std::string pattern = record.substr(colon2 + 1, tab - colon2 - 1);
    // The 10 is the length of ".gitignore". "sub/.gitignore" becomes "sub/.halvoignore", so both
    // sides name the deciding file alike.
    if (auto at = source.rfind(".gitignore"); at != std::string::npos) source.replace(at, 10, kIgnoreFileName);
    git[record.substr(tab + 1)] =
        line.empty() ? "-" : (pattern.starts_with("!") ? "!" : "") + source + ":" + line;
  }
  ASSERT_EQ(git.size(), mine.size()) << r.out;
  for (const auto& [path, decision] : mine) EXPECT_EQ(decision, git[path]) << path;
  // The deeper files do decide: a re-include below a left-out pattern, and
  // a pattern anchored at its own directory.
  EXPECT_EQ(mine["sub/root.log"], "!sub/.halvoignore:2");
  EXPECT_EQ(mine["sub/deep/c.bak"], "!sub/deep/.halvoignore:1");
  EXPECT_EQ(mine["sub/out"], "sub/.halvoignore:3");
  // `/out` belongs to `sub/` alone, and no other pattern matches this directory, hence no deciding
  // line.
  EXPECT_EQ(mine["sub/deep/out"], "-");
  EXPECT_EQ(mine["other/inner/a.c"], "other/.halvoignore:1") << "re-included inside a left-out directory";
  EXPECT_EQ(mine["build/x"], ".halvoignore:3") << "the left-out directory's own file was read";
}

}  // namespace
}  // namespace halvo::ignore
