// Ignore patterns that make a backtracking matcher take seconds or minutes
// (many stars against a long name, `**` segment after segment against a
// deep path), decided as a scan decides every entry, against their goal of
// 10 ms a path. Prints one line per case (microseconds per decision, the
// pattern and path lengths) and exits 1 when a case misses the goal.
//   ignore_patterns_bench [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ignore/ignore_rules.h"

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  std::string pattern;
  std::string path;
  bool directory;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string stars = "**/a*a*a*a*a*a*a*b";
  const std::vector<Case> cases = {
      {"7 stars, directory of 100 a", stars, Repeat("a", 100), true},
      {"7 stars, directory of 200 a", stars, Repeat("a", 200), true},
      {"7 stars, 200 a below 30 folders", stars, Repeat("aaaaaaaa/", 30) + Repeat("a", 200), false},
      // Paths that end as the pattern does, so that only the matching itself
      // can turn them away.
      {"7 stars, 200 a, then /aaaaab", stars, Repeat("a", 200) + "/aaaaab", false},
      {"7 stars, 100 folders of 30 a, b", stars, Repeat(Repeat("a", 30) + "/", 100) + "aaab", false},
      {"40 stars, 4095 a and /b", Repeat("*a", 40) + "*b", Repeat("a", 4095) + "/b", false},
      {"30 ** segments, 1000 deep, x", Repeat("**/", 30) + "x", Repeat("a/", 1000) + "x", false},
      {"200 ** segments, 1000 deep, x", Repeat("**/", 200) + "x", Repeat("a/", 1000) + "x", false},
      {"7 stars, name of 4000 a, b", stars, Repeat("a", 4000) + "/" + Repeat("ab", 2000), false},
      {"40 stars, name of 4096 a", Repeat("*a", 40) + "*b", Repeat("a", 4096), false},
      {"30 ** segments, 100 deep", Repeat("**/", 30) + "x", Repeat("a/", 100) + "y", false},
      {"200 ** segments, 1000 deep", Repeat("**/", 200) + "x", Repeat("a/", 1000) + "y", false},
      {"a/** x 20, 400 deep", Repeat("a/**/", 20) + "b", Repeat("a/", 400) + "c", false},
      {"classes and stars, 2000 chars", Repeat("[a-z]*", 60) + "0", Repeat("q", 2000), false},
  };
  bool missed = false;
  for (const auto& c : cases) {
    auto rules = halvo::ignore::IgnoreRules::Parse(c.pattern + "\n");
    bool leftOut = false;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) leftOut = rules.Decide(c.path, c.directory).LeftOut() || leftOut;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / rounds;
    bool ok = us < 10000;
    missed = missed || !ok;
    std::printf("%-36s %10.1f us a path  (pattern %zu, path %zu bytes, %s)%s\n", c.name.c_str(), us, c.pattern.size(),
                c.path.size(), leftOut ? "left out" : "kept", ok ? "" : "  MISSED 10 ms");
  }
  return missed ? 1 : 0;
}
