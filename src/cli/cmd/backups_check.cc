#include "cli/cmd/backups_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmd/folder_path.h"
#include "cli/cmd/format.h"
#include "cli/tabwriter.h"
#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/fs_walk.h"
#include "common/ignore/cache_tag.h"
#include "common/ignore/folder_rules.h"
#include "common/pseudo_mount.h"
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
  // A file that cannot be examined, such as a dangling link, has size 0; the caller still counts
  // it as a file.
  if (::fstatat(entry.AtFd(), entry.AtName().c_str(), &st, 0) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// The slash check keeps siblings apart: with dir "build", "build/a.o" is inside, but "builder/a.o"
// and "build" itself are not. An empty dir contains nothing, which is the state before the first
// left-out directory.
bool Inside(const std::string& rel, const std::string& dir) {
  return !dir.empty() && rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/';
}

std::string ParentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// What the rules said about one entry, kept from the listing until the walk
// returns the entry.
struct Verdict {
  bool leftOut = false;
  bool cacheDirectory = false;
  int line = 0;
  std::string pattern;
  std::string file;  // the ignore file below the folder, when a line decided
};

// The walk's filter: it keeps nothing out (the check goes into left-out
// directories to count what leaving them out spares) but writes down what
// the folder's rules decide for each entry, in the scope of its directory.
// Inside a directory that is left out nothing is decided and no ignore file
// is read, as the scan never gets there.
class Recorder final : public WalkFilter {
 public:
  explicit Recorder(std::shared_ptr<const ignore::FolderRules> rules) : rules_(std::move(rules)) {}

  Scope EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override {
    std::lock_guard lock(mu_);
    if (inert_.count(std::string(relativeDir))) return parent;
    return rules_->EnterDirectory(parent, relativeDir, dirFd, holds);
  }

  bool LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                 int dirFd) const override {
    std::lock_guard lock(mu_);
    if (inert_.count(ParentOf(relativePath))) {
      if (type == EntryType::kDirectory) inert_.insert(std::string(relativePath));
      return false;
    }
    auto d = rules_->DecideEntry(scope, relativePath, name, type, dirFd);
    if (d.leftOut && type == EntryType::kDirectory) inert_.insert(std::string(relativePath));
    Verdict v{d.leftOut, d.cacheDirectory, d.rule.line, std::string(d.rule.pattern),
              d.source ? d.source->File() : std::string()};
    verdicts_.insert_or_assign(std::string(relativePath), std::move(v));
    return false;
  }

  // The verdict for an entry the walk returned, taken out of the record.
  Verdict Take(const std::string& relativePath) {
    std::lock_guard lock(mu_);
    Verdict v;
    if (auto it = verdicts_.find(relativePath); it != verdicts_.end()) {
      v = std::move(it->second);
      verdicts_.erase(it);
    }
    return v;
  }

 private:
  std::shared_ptr<const ignore::FolderRules> rules_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Verdict> verdicts_;
  mutable std::set<std::string> inert_;
};

// One line of the listing.
struct Line {
  std::string path;  // directories end in "/"
  bool leftOut = false;
  std::string reason;  // "rule", "no_rule", "cache_tag", "not_utf8", "pseudo_file_system"
  std::string text;    // as the text output shows why
  Verdict rule;
  std::string fileSystem;
};

nlohmann::json LineJSON(const Line& l) {
  nlohmann::json j = {{"path", l.path}, {"left_out", l.leftOut}, {"reason", l.reason}};
  if (l.reason == "rule") {
    j["file"] = l.rule.file;
    j["line"] = l.rule.line;
    j["pattern"] = l.rule.pattern;
  }
  if (!l.fileSystem.empty()) j["file_system"] = l.fileSystem;
  return j;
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
  cmd->add_flag("-v,--verbose", flags->Verbose, "show every path with the ignore file and line that decided it");
  AddOutputFlag(*cmd, flags->Output);
}

Result<void> RunBackupsCheck(const BackupsCheckFlags& flags, Writer& out, Writer& err) {
  auto absolute = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!absolute) return absolute.error();
  const std::string& folder = *absolute;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return ErrnoError("client folder path " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return Error("client folder path " + folder + " is not a directory");

  // Problems are told as the walk meets each ignore file; a write error
  // there is found again on the next write to `err` or `out`.
  auto tell = [&err](const std::string& line) { (void)err.Write(line + "\n"); };
  std::vector<ignore::Problem> problems;
  auto rules = ignore::FolderRules::Load(folder, &problems, tell);
  // The agent's runs of the folder fail with the same error.
  if (rules->FileError()) return Error(*rules->FileError());
  const std::string ignoreFile = JoinPath(folder, ignore::kIgnoreFileName);
  for (const auto& p : problems) {
    if (auto r = err.Write(ignore::ProblemText(ignoreFile, p) + "\n"); !r) return r;
  }

  std::vector<Line> lines;
  Totals kept, leftOut;
  std::string leftOutDir;  // the left-out directory the walk is inside, if any
  Recorder recorder(rules);
  TreeWalker walker(folder, /*readAhead=*/false, &recorder);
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
    const bool isDirectory = e.type == EntryType::kDirectory;
    const std::string rel = RelativePath(folder, e.path);
    if (Inside(rel, leftOutDir)) {
      if (isFile) leftOut.files++, leftOut.bytes += SizeOf(e);
      continue;
    }
    Line line;
    line.path = isDirectory ? rel + "/" : rel;
    if (!IsValidUTF8(line.path)) line.path = EscapeInvalidUTF8(line.path);
    line.rule = recorder.Take(rel);
    line.leftOut = line.rule.leftOut;
    std::optional<std::string> pseudo;
    if (!line.leftOut && isDirectory) pseudo = PseudoFileSystemMountedAt(e.AtFd(), e.name);
    if (line.leftOut) {
      line.reason = line.rule.cacheDirectory ? "cache_tag" : "rule";
    } else if (pseudo) {
      // The kernel's files: never walked, here either.
      walker.DontEnter();
      line.leftOut = true;
      line.reason = "pseudo_file_system";
      line.fileSystem = *pseudo;
    } else if (!IsValidUTF8(e.name)) {
      // The agent leaves such names out as well: the device cannot store them.
      line.leftOut = true;
      line.reason = "not_utf8";
    } else {
      line.reason = line.rule.line ? "rule" : "no_rule";
    }
    if (line.reason == "rule") {
      line.text = line.rule.file + ":" + std::to_string(line.rule.line) + ": " + line.rule.pattern;
    } else if (line.reason == "cache_tag") {
      line.text = std::string(ignore::kCacheTagName);
    } else if (line.reason == "pseudo_file_system") {
      line.text = PseudoFileSystemText(line.fileSystem);
    } else if (line.reason == "not_utf8") {
      line.text = "name is not valid UTF-8";
    } else {
      line.text = "no rule";
    }

    if (!line.leftOut) {
      if (isFile) kept.files++, kept.bytes += SizeOf(e);
      if (flags.Verbose) lines.push_back(std::move(line));
      continue;
    }
    if (isDirectory) {
      if (!pseudo) leftOutDir = rel;
    } else if (!isFile) {
      continue;  // links and the like are never backed up anyway
    } else {
      leftOut.files++, leftOut.bytes += SizeOf(e);
    }
    lines.push_back(std::move(line));
  }

  if (flags.Output.JSON()) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& l : lines) entries.push_back(LineJSON(l));
    return WriteJSON(out, {{"client_folder_path", folder},
                           {"entries", entries},
                           {"kept", {{"files", kept.files}, {"bytes", kept.bytes}}},
                           {"left_out", {{"files", leftOut.files}, {"bytes", leftOut.bytes}}}});
  }
  TabWriter table(out, kCheckSettings);
  for (const auto& l : lines) {
    if (auto r = table.Write(l.path + "\t" + l.text + "\n"); !r) return r;
  }
  if (auto r = table.Flush(); !r) return r;
  return out.Write("kept " + std::to_string(kept.files) + " files (" + formatBytes(kept.bytes) + "), left out " +
                   std::to_string(leftOut.files) + " files (" + formatBytes(leftOut.bytes) + ")\n");
}

}  // namespace halvo::cli
