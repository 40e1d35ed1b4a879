/*
 * Turns the text of an ignore file into compiled patterns and decides which of them applies to a
 * path. Parse strips the markers of a line into flags, compiles the rest and stores the pattern in
 * patterns_, where a higher index means a later line. Decide therefore looks for the highest
 * matching index, first through the three hash maps, then through the remaining patterns from the
 * end. DecidePath asks Decide about each directory on the way down before the path itself.
 */
#include "common/ignore/ignore_rules.h"

#include <utility>

namespace halvo::ignore {

namespace {

// Trailing spaces go unless escaped: "a\ " keeps its (escaped) space.
std::string_view TrimTrailingSpaces(std::string_view line) {
  size_t keep = 0;  // length up to the last character that is not a plain trailing space
  for (size_t i = 0; i < line.size(); ++i) {
    // A backslash and the character after it are kept as a pair: "a\" followed by two spaces gives
    // a length of 3, which drops only the last space.
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      keep = i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return line.substr(0, keep);
}

std::string_view NameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

IgnoreRules IgnoreRules::Parse(std::string_view text, std::vector<Problem>* problems) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark some editors write
  int lineNumber = 0;
  while (!text.empty()) {
    // Skipped lines count too, so the numbers shown agree with the file.
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = TrimTrailingSpaces(line);
    if (line.empty()) continue;

    Pattern p;
    p.line = lineNumber;
    p.text = std::string(line);
    std::string_view glob = line;
    if (glob.front() == '!') {
      p.negated = true;
      glob.remove_prefix(1);
    }
    if (glob.ends_with('/')) {
      p.directoryOnly = true;
      glob.remove_suffix(1);
    }
    // Judged after the trailing "/" is gone and before the leading one goes: "build/" stays a name
    // at any depth, while "/build" is anchored and then becomes "build".
    p.anchored = glob.find('/') != std::string_view::npos;
    if (glob.starts_with('/')) glob.remove_prefix(1);
    if (glob.empty()) continue;  // "!" or "/" alone: matches nothing
    auto compiled = Glob::Compile(glob, p.anchored);
    if (!compiled) {
      if (problems) problems->push_back(Problem{lineNumber, compiled.error().text(), p.text});
      continue;
    }
    p.glob = std::move(*compiled);
    rules.patterns_.push_back(std::move(p));
    // AddToIndex reads the pattern from patterns_, so it must be in place first.
    rules.AddToIndex(static_cast<uint32_t>(rules.patterns_.size() - 1));
  }
  return rules;
}

void IgnoreRules::AddToIndex(uint32_t i) {
  const Pattern& p = patterns_[i];
  if (const std::string* literal = p.glob.Literal()) {
    (p.anchored ? byPath_ : byName_)[*literal].push_back(i);
    return;
  }
  const std::string* suffix = p.glob.StarSuffix();
  // Only a suffix whose single "." is at its start can equal a name's last "." onwards. "*.tar.gz"
  // stays general, because "x.tar.gz" is looked up as ".gz".
  if (!p.anchored && suffix && suffix->size() > 1 && suffix->front() == '.' &&
      suffix->find('.', 1) == std::string::npos) {
    byExtension_[*suffix].push_back(i);
    return;
  }
  general_.push_back(i);
}

void IgnoreRules::Consider(const Index& index, std::string_view key, bool isDirectory, int64_t& best) const {
  if (index.empty()) return;
  auto it = index.find(key);
  if (it == index.end()) return;
  for (uint32_t i : it->second) {
    // Directory-only patterns are passed over for files, so an earlier pattern under the same key
    // can still win.
    if (static_cast<int64_t>(i) > best && (!patterns_[i].directoryOnly || isDirectory)) best = i;
  }
}

Decision IgnoreRules::Decide(std::string_view relativePath, bool isDirectory) const {
  const std::string_view name = NameOf(relativePath);
  int64_t best = -1;  // the last matching pattern so far
  Consider(byName_, name, isDirectory, best);
  Consider(byPath_, relativePath, isDirectory, best);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    Consider(byExtension_, name.substr(dot), isDirectory, best);
  }
  // Going backwards, the first match is the latest line, and nothing at or below `best` can change
  // the result: with best at 7, only patterns from 8 up are tried.
  for (auto it = general_.rbegin(); it != general_.rend() && static_cast<int64_t>(*it) > best; ++it) {
    const Pattern& p = patterns_[*it];
    if (p.directoryOnly && !isDirectory) continue;
    if (p.glob.Matches(p.anchored ? relativePath : name)) {
      best = *it;
      break;
    }
  }
  if (best < 0) return Decision{};
  const Pattern& p = patterns_[static_cast<size_t>(best)];
  // The pattern text is a view into patterns_, valid only while these rules live.
  return Decision{p.negated ? Decision::Verdict::kReincluded : Decision::Verdict::kLeftOut, p.line, p.text};
}

Decision IgnoreRules::DecidePath(std::string_view relativePath, bool isDirectory) const {
  // For "a/b/c.txt" this asks about "a", then "a/b". A re-included directory does not end the
  // walk.
  for (size_t slash = relativePath.find('/'); slash != std::string_view::npos;
       slash = relativePath.find('/', slash + 1)) {
    Decision above = Decide(relativePath.substr(0, slash), true);
    if (above.LeftOut()) return above;
  }
  return Decide(relativePath, isDirectory);
}

}  // namespace halvo::ignore
