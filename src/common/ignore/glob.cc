#include "common/ignore/glob.h"

#include <algorithm>
#include <string>

namespace halvo::ignore {

namespace {

bool IsSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The POSIX class `name` in the C locale (ASCII only, like the matcher of
// .gitignore files), or false when there is no such class.
bool AddNamedClass(std::string_view name, std::bitset<256>& set) {
  // Returns true whatever it adds, so each named class below can add its members and report
  // success in one statement. Bytes from 128 up belong to no class.
  auto add = [&](auto pred) {
    for (int c = 0; c < 128; ++c) {
      if (pred(c)) set.set(static_cast<size_t>(c));
    }
    return true;
  };
  auto upper = [](int c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](int c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  auto print = [](int c) { return c >= 0x20 && c < 0x7f; };
  auto space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto alnum = [&](int c) { return upper(c) || lower(c) || digit(c); };
  if (name == "alnum") return add(alnum);
  if (name == "alpha") return add([&](int c) { return upper(c) || lower(c); });
  if (name == "blank") return add([](int c) { return c == ' ' || c == '\t'; });
  if (name == "cntrl") return add([&](int c) { return !print(c); });
  if (name == "digit") return add(digit);
  if (name == "graph") return add([&](int c) { return print(c) && c != ' '; });
  if (name == "lower") return add(lower);
  if (name == "print") return add(print);
  if (name == "punct") return add([&](int c) { return print(c) && c != ' ' && !alnum(c); });
  if (name == "space") return add(space);
  if (name == "upper") return add(upper);
  if (name == "xdigit") return add([&](int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  return false;
}

// Reads the class that opens at p[i] == '['; on success `i` is at its
// closing ']'. The first character after "[" (or "[!") is a member even
// when it is "]", and a "-" between two members makes a range.
Result<std::bitset<256>> ReadClass(std::string_view p, size_t& i) {
  const Error unclosed("unclosed character class");
  std::bitset<256> set;
  ++i;
  bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negated) ++i;
  unsigned char prev = 0;  // 0: no member to start a range from
  for (;;) {
    if (i >= p.size()) return unclosed;
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      if (++i >= p.size()) return unclosed;
      c = static_cast<unsigned char>(p[i]);
      // An escaped character is a plain member, even "]" or "-", and can still start a range.
      set.set(c);
    } else if (c == '-' && prev != 0 && i + 1 < p.size() && p[i + 1] != ']') {
      auto hi = static_cast<unsigned char>(p[++i]);
      if (hi == '\\') {
        if (++i >= p.size()) return unclosed;
        hi = static_cast<unsigned char>(p[i]);
      }
      // A reversed range adds nothing beyond its first character, which is already set: "[z-a]"
      // matches only "z". The counter is wider than a byte so that it can pass 255 and end the
      // loop.
      for (unsigned v = prev; v <= hi; ++v) set.set(v);
      // A finished range cannot start another: in "[a-c-e]" the second "-" is a plain member,
      // followed by "e".
      c = 0;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t start = i + 2;
      size_t end = p.find(']', start);
      if (end == std::string_view::npos) return unclosed;
      // In "[[:]" the "]" comes right at `start`, so the ":" before it is the opening one; without
      // the first test the length of the name would wrap below zero.
      if (end == start || p[end - 1] != ':') {
        set.set('[');  // no ":]": a plain "[" member, and ":" follows as the next one
      } else {
        std::string_view name = p.substr(start, end - 1 - start);
        if (!AddNamedClass(name, set)) return Error("unknown character class [:" + std::string(name) + ":]");
        i = end;
        c = 0;
      }
    } else {
      set.set(c);
    }
    prev = c;
    // The closing "]" is looked for only after a member was read, which is what makes a leading
    // "]" a member.
    if (++i >= p.size()) return unclosed;
    if (p[i] == ']') break;
  }
  if (negated) set.flip();
  // This has to follow the flip, or "[!a]" would gain "/". A range can bring it in too, as "[+-9]"
  // does.
  set.reset('/');
  return set;
}

}  // namespace

Result<Glob> Glob::Compile(std::string_view p, bool anchored) {
  Glob g;
  size_t plainPrefix = 0;
  while (plainPrefix < p.size() && !IsSpecial(p[plainPrefix])) ++plainPrefix;
  for (size_t i = 0; i < p.size(); ++i) {
    Token t;
    switch (p[i]) {
      case '\\':
        if (i + 1 == p.size()) return Error("trailing backslash");
        t.ch = static_cast<unsigned char>(p[++i]);
        break;
      case '?':
        t.kind = Token::Kind::kAnyChar;
        break;
      case '[': {
        auto set = ReadClass(p, i);
        if (!set) return set.error();
        t.kind = Token::Kind::kClass;
        t.cls = static_cast<uint16_t>(g.classes_.size());
        g.classes_.push_back(*set);
        break;
      }
      case '*': {
        size_t first = i;
        while (i + 1 < p.size() && p[i + 1] == '*') ++i;
        size_t after = i + 1;
        t.kind = Token::Kind::kStar;
        if (after - first >= 2) {
          bool startsSegment = first == 0 || p[first - 1] == '/' || (anchored && first == plainPrefix);
          bool endsSegment = after == p.size() || p[after] == '/' ||
                             (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          t.crossesSlash = startsSegment && endsSegment;
          t.mayBeEmptyDirs = t.crossesSlash && after < p.size() && p[after] == '/';
        }
        break;
      }
      default:
        t.ch = static_cast<unsigned char>(p[i]);
        break;
    }
    g.tokens_.push_back(t);
  }

  auto literalFrom = [&](size_t from) {
    std::string text;
    for (size_t k = from; k < g.tokens_.size(); ++k) {
      if (g.tokens_[k].kind != Token::Kind::kLiteral) return false;
      text.push_back(static_cast<char>(g.tokens_[k].ch));
    }
    g.plain_ = std::move(text);
    return true;
  };
  if (literalFrom(0)) {
    g.shape_ = Shape::kLiteral;
  } else if (g.tokens_[0].kind == Token::Kind::kStar && !g.tokens_[0].crossesSlash && literalFrom(1)) {
    g.shape_ = Shape::kStarSuffix;
  } else {
    g.prepare();
  }
  return g;
}

bool Glob::Matches(std::string_view text) const {
  switch (shape_) {
    case Shape::kLiteral:
      return text == plain_;
    case Shape::kStarSuffix:
      return text.size() >= plain_.size() && text.ends_with(plain_) &&
             text.substr(0, text.size() - plain_.size()).find('/') == std::string_view::npos;
    case Shape::kGeneral:
      break;
  }
  return Match(text);
}

// Every position of the pattern the text so far can have reached is kept
// at once (the pattern read as an automaton), so each character of the
// text costs at most one step per token: a match takes pattern length x
// text length, whatever the stars, and never backtracks. Patterns of up
// to 63 tokens keep their positions as the bits of one word.
bool Glob::Match(std::string_view text) const {
  if (text.size() < minLength_ || !text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
  return accepts_.empty() ? matchLong(text) : matchShort(text);
}

bool Glob::matchShort(std::string_view text) const {
  const uint64_t done = uint64_t{1} << tokens_.size();
  auto close = [&](uint64_t set) {
    // A star may match nothing, and "**/" no directory at all ("a/**/b"
    // matches "a/b"); a run of stars passes on from one to the next.
    for (;;) {
      uint64_t wider = set | ((set & stars_) << 1) | ((set & emptyDirs_) << 2);
      if (wider == set) return set;
      set = wider;
    }
  };
  uint64_t now = close(1);
  for (char ch : text) {
    const uint64_t taken = now & accepts_[static_cast<unsigned char>(ch)];
    now = close(((taken & ~stars_) << 1) | (taken & stars_));
    if (now == 0) return false;
  }
  return (now & done) != 0;
}

bool Glob::matchLong(std::string_view text) const {
  const size_t n = tokens_.size();
  std::vector<uint8_t> sets(2 * (n + 1), 0);
  uint8_t* now = sets.data();
  uint8_t* next = now + n + 1;
  // Closure edges only lead forward, so one pass closes the set.
  auto close = [&](uint8_t* set) {
    bool any = false;
    for (size_t i = 0; i <= n; ++i) {
      if (!set[i]) continue;
      any = true;
      if (i == n || tokens_[i].kind != Token::Kind::kStar) continue;
      set[i + 1] = 1;
      if (tokens_[i].mayBeEmptyDirs) set[i + 2] = 1;
    }
    return any;
  };
  now[0] = 1;
  if (!close(now)) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::fill(next, next + n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      if (!now[i] || !accepts(tokens_[i], c)) continue;
      next[tokens_[i].kind == Token::Kind::kStar ? i : i + 1] = 1;
    }
    if (!close(next)) return false;
    std::swap(now, next);
  }
  return now[n] != 0;
}

bool Glob::accepts(const Token& tok, unsigned char c) const {
  switch (tok.kind) {
    case Token::Kind::kLiteral: return c == tok.ch;
    case Token::Kind::kAnyChar: return c != '/';
    case Token::Kind::kClass: return classes_[tok.cls].test(c);
    case Token::Kind::kStar: return tok.crossesSlash || c != '/';
  }
  return false;
}

// What any match must start and end with and how long it must be at least:
// cheap tests that turn most paths away before the automaton runs.
void Glob::prepare() {
  const size_t n = tokens_.size();
  size_t firstStar = n, lastStar = n;
  for (size_t i = 0; i < n; ++i) {
    if (tokens_[i].kind != Token::Kind::kStar) {
      ++minLength_;
      continue;
    }
    if (firstStar == n) firstStar = i;
    lastStar = i;
  }
  for (size_t i = 0; i < firstStar && tokens_[i].kind == Token::Kind::kLiteral; ++i) {
    prefix_.push_back(static_cast<char>(tokens_[i].ch));
  }
  if (lastStar < n) {
    size_t from = lastStar + 1;
    // After "**/" the "/" may be left out with the directories.
    if (tokens_[lastStar].mayBeEmptyDirs) ++from;
    size_t end = from;
    while (end < n && tokens_[end].kind == Token::Kind::kLiteral) ++end;
    if (end == n) {
      for (size_t i = from; i < n; ++i) suffix_.push_back(static_cast<char>(tokens_[i].ch));
    }
  }
  // "**/" may drop its "/" as well, so it counts for no length.
  for (const Token& t : tokens_) {
    if (t.kind == Token::Kind::kStar && t.mayBeEmptyDirs && minLength_ > 0) --minLength_;
  }
  if (n > 63) return;
  accepts_.assign(256, 0);
  for (size_t i = 0; i < n; ++i) {
    const Token& t = tokens_[i];
    if (t.kind == Token::Kind::kStar) {
      stars_ |= uint64_t{1} << i;
      if (t.mayBeEmptyDirs) emptyDirs_ |= uint64_t{1} << i;
    }
    for (unsigned c = 0; c < 256; ++c) {
      if (accepts(t, static_cast<unsigned char>(c))) accepts_[c] |= uint64_t{1} << i;
    }
  }
}

}  // namespace halvo::ignore
