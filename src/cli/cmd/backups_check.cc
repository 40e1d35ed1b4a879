#include "cli/cmd/backups_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "cli/cmd/folder_path.h"
#include "cli/cmd/format.h"
#include "cli/tabwriter.h"
#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/fs_walk.h"
#include "common/ignore/cache_tag.h"
#include "common/ignore/folder_rules.h"
#include "common/tree_walk.h"
#include "common/utf8.h"

namespace halvo::cli {

namespace {

constexpr TabWriterSettings kCheckSettings{0, 0, 3, ' ', false};

struct Totals {
  int64_t files = 0;
  int64_t bytes = 0;
};

// The size the scan would record: stat, links followed.
int64_t SizeOf(const DirEntry& entry) {
  struct stat st {};
  if (::fstatat(entry.AtFd(), entry.AtName().c_str(), &st, 0) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool Inside(const std::string& rel, const std::string& dir) {
  return !dir.empty() && rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/';
}

}  // namespace

void AddBackupsCheckCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsCheckFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "check", "show what a client folder leaves out of its backup",
                                  [flags](const Invocation& inv) {
                                    return RunBackupsCheck(*flags, inv.Out, *StderrWriter());
                                  });
  cmd->alias("check-ignore");
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side to be backed up")
      ->required();
}

Result<void> RunBackupsCheck(const BackupsCheckFlags& flags, Writer& out, Writer& err) {
  auto absolute = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!absolute) return absolute.error();
  const std::string& folder = *absolute;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return ErrnoError("client folder path " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return Error("client folder path " + folder + " is not a directory");

  std::vector<ignore::Problem> problems;
  auto rules = ignore::FolderRules::Load(folder, &problems);
  // The agent's runs of the folder fail with the same error.
  if (rules->FileError()) return Error(*rules->FileError());
  const std::string ignoreFile = JoinPath(folder, ignore::kIgnoreFileName);
  for (const auto& p : problems) {
    if (auto r = err.Write(ignore::ProblemText(ignoreFile, p) + "\n"); !r) return r;
  }

  // Unlike the scan, this walk goes into left-out directories too, to count
  // what leaving them out spares.
  TabWriter table(out, kCheckSettings);
  Totals kept, leftOut;
  std::string leftOutDir;  // the left-out directory the walk is inside, if any
  TreeWalker walker(folder);
  WalkStep step;
  for (;;) {
    if (auto r = walker.Next(step); !r) return r.error();
    if (step.kind == WalkStep::Kind::kEnd) break;
    if (step.kind == WalkStep::Kind::kUnreadable) {
      if (auto r = err.Write("cannot read " + step.path + ": " + step.error.text() + "\n"); !r) return r;
      continue;
    }
    const DirEntry& e = step.entry;
    if (!e.parent) continue;  // the folder itself
    const bool isFile = e.type == EntryType::kRegular;
    const std::string rel = RelativePath(folder, e.path);
    if (Inside(rel, leftOutDir)) {
      if (isFile) leftOut.files++, leftOut.bytes += SizeOf(e);
      continue;
    }
    auto d = rules->DecideEntry(rel, e.name, e.type, e.AtFd());
    // The agent leaves such names out as well: the device cannot store them.
    const bool notUTF8 = !d.leftOut && !IsValidUTF8(e.name);
    if (!d.leftOut && !notUTF8) {
      if (isFile) kept.files++, kept.bytes += SizeOf(e);
      continue;
    }
    if (e.type == EntryType::kDirectory) {
      leftOutDir = rel;
    } else if (!isFile) {
      continue;  // links and the like are never backed up anyway
    } else {
      leftOut.files++, leftOut.bytes += SizeOf(e);
    }
    const std::string why = notUTF8            ? std::string("name is not valid UTF-8")
                            : d.cacheDirectory ? std::string(ignore::kCacheTagName)
                                               : std::string(ignore::kIgnoreFileName) + ":" +
                                                     std::to_string(d.rule.line) + ": " + std::string(d.rule.pattern);
    std::string shown = e.type == EntryType::kDirectory ? rel + "/" : rel;
    if (!IsValidUTF8(shown)) shown = EscapeInvalidUTF8(shown);
    if (auto r = table.Write(shown + "\t" + why + "\n"); !r) return r;
  }
  if (auto r = table.Flush(); !r) return r;
  return out.Write("kept " + std::to_string(kept.files) + " files (" + formatBytes(kept.bytes) + "), left out " +
                   std::to_string(leftOut.files) + " files (" + formatBytes(leftOut.bytes) + ")\n");
}

}  // namespace halvo::cli
