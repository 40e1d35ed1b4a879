// The patterns of one ignore file, compiled once, and the decision they make
// for a path below the folder.
//
// Lines follow .gitignore files: blank lines and lines starting with "#" are
// skipped, trailing spaces are trimmed unless escaped with "\", "!" makes a
// pattern re-include what an earlier one left out, a trailing "/" matches
// directories only, and a pattern with a "/" at its start or in its middle
// is anchored at the folder root while one without matches a name at any
// depth. The last matching line decides.
//
// IgnoreRules is immutable once parsed; every const member may be called
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ignore/glob.h"

namespace halvo::ignore {

// A line that could not be used, with why; the other lines still apply.
struct Problem {
  int line = 0;
  std::string reason;
  std::string pattern;  // the line as written
};

// What the rules say about one path.
struct Decision {
  enum class Verdict { kNoMatch, kLeftOut, kReincluded };
  Verdict verdict = Verdict::kNoMatch;
  int line = 0;              // the deciding line, 1-based; 0 for no match
  std::string_view pattern;  // that line as written (trimmed), owned by the rules

  bool LeftOut() const { return verdict == Verdict::kLeftOut; }
};

class IgnoreRules {
 public:
  IgnoreRules() = default;

  // Parses the text of an ignore file. Lines that do not compile are left
  // out and described in `problems` (when given).
  static IgnoreRules Parse(std::string_view text, std::vector<Problem>* problems = nullptr);

  // The decision for `relativePath` ("a/b.txt", "/"-separated, no leading
  // or trailing "/") by its own name and path only; whether a directory
  // above it is left out is the caller's walk to know.
  Decision Decide(std::string_view relativePath, bool isDirectory) const;

  // The decision for a path anywhere below the folder: the first directory
  // above it that the rules leave out decides (a left-out directory is not
  // entered, so nothing inside can be re-included), otherwise the path's own
  // decision. `isDirectory` is about the path itself.
  Decision DecidePath(std::string_view relativePath, bool isDirectory) const;

  bool Empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    Glob glob;
    std::string text;  // as written, for showing which line decided
    int line = 0;
    bool negated = false;
    bool directoryOnly = false;
    bool anchored = false;  // matched against the whole path; else against the name
  };

  // Lookups by string_view into maps keyed by std::string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>>;

  // Most lines are a plain name ("node_modules/"), a plain path ("/build")
  // or a name ending ("*.log"): those are found by lookup, so an entry costs
  // a few hash lookups plus the other patterns, however long the file is.
  void AddToIndex(uint32_t i);
  void Consider(const Index& index, std::string_view key, bool isDirectory, int64_t& best) const;

  std::vector<Pattern> patterns_;
  Index byName_;       // plain names, matched at any depth
  Index byPath_;       // plain anchored paths
  Index byExtension_;  // "*.ext": the name's last "." onwards
  std::vector<uint32_t> general_;  // every other pattern, in file order
};

}  // namespace halvo::ignore
