// One pattern of an ignore file, compiled once and matched many times.
//
// The syntax is the one users know from .gitignore files: `*` matches any
// run of characters but "/", `?` one character but "/", `[...]` one
// character of a class (`[!...]` or `[^...]` negated, ranges `a-z`, POSIX
// names such as `[:digit:]`; never "/"), `\` takes the next character
// literally, and `**` as a whole path segment also crosses "/": `**/x`,
// `x/**`, `a/**/b`. Elsewhere `**` is the same as `*`.
//
// Matching costs at most the pattern's length times the text's, for any
// pattern. A compiled Glob is immutable; Matches may be called from any
// number of threads at once.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::ignore {

class Glob {
 public:
  // Compiles `pattern`. With `anchored` (a pattern matched against the whole
  // relative path), a `**` right after the pattern's leading plain text
  // counts as a whole segment, as it does in .gitignore files ("a**/b"
  // matches "ax/y/b"). Fails with the reason on an unclosed class, an
  // unknown class name or a trailing backslash.
  static Result<Glob> Compile(std::string_view pattern, bool anchored = false);

  // Whether the whole of `text` matches.
  bool Matches(std::string_view text) const;

  // The text the pattern matches exactly, when it has no wildcard at all.
  const std::string* Literal() const { return shape_ == Shape::kLiteral ? &plain_ : nullptr; }
  // What follows a leading single `*` when nothing else is a wildcard
  // ("*.log" gives ".log").
  const std::string* StarSuffix() const { return shape_ == Shape::kStarSuffix ? &plain_ : nullptr; }

 private:
  struct Token {
    enum class Kind : uint8_t { kLiteral, kAnyChar, kStar, kClass };
    Kind kind = Kind::kLiteral;
    unsigned char ch = 0;    // kLiteral
    bool crossesSlash = false;  // kStar: a `**` that is a whole segment
    bool mayBeEmptyDirs = false;  // kStar: `**/`, which also matches no directory at all
    uint16_t cls = 0;        // kClass: index into classes_
  };
  // What the whole pattern is, when a plain comparison decides.
  enum class Shape : uint8_t { kGeneral, kLiteral, kStarSuffix };

  bool Match(std::string_view text) const;
  bool matchShort(std::string_view text) const;
  bool matchLong(std::string_view text) const;
  bool accepts(const Token& tok, unsigned char c) const;
  void prepare();

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> classes_;  // negation already applied; "/" never set
  Shape shape_ = Shape::kGeneral;
  std::string plain_;  // kLiteral: the text; kStarSuffix: what follows the star
  // kGeneral: what every match starts and ends with, and its least length.
  std::string prefix_, suffix_;
  size_t minLength_ = 0;
  // kGeneral with at most 63 tokens: for each byte, the tokens that take it
  // (bit i: token i); which tokens are stars, and which stars are "**/".
  std::vector<uint64_t> accepts_;
  uint64_t stars_ = 0;
  uint64_t emptyDirs_ = 0;
};

}  // namespace halvo::ignore
