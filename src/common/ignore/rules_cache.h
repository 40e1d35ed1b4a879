// The rules of each configured folder as its ignore file now reads: a run,
// a watch-list refresh or a change check takes them from here, and the file
// is compiled again only when its text changed. The problems of one text of
// a file are reported once, when that text is first compiled; those of the
// deeper ignore files, which every walk reads again, once each.
//
// Thread-safe: Get may be called from any thread; the table's lock is held
// only to look up or install an entry, never while reading, compiling or
// reporting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/guarded.h"
#include "common/ignore/folder_rules.h"

namespace halvo::ignore {

class RulesCache {
 public:
  // `report` gets one line for each problem (ProblemText).
  explicit RulesCache(std::function<void(const std::string&)> report);

  // Reads <folder>/.halvoignore and returns the rules for its text.
  std::shared_ptr<const FolderRules> Get(const std::string& folder);
  // Drops what is kept for the folder (a folder backup that was removed).
  void Forget(const std::string& folder);

 private:
  // The report of the deeper files' problems, shared with the rules it
  // made, which may outlive the cache.
  struct ReportOnce {
    explicit ReportOnce(std::function<void(const std::string&)> r) : report(std::move(r)) {}
    void operator()(const std::string& line);
    // Bounds the lines remembered; past it they may be told once more.
    static constexpr size_t kMostRemembered = 10000;
    const std::function<void(const std::string&)> report;
    Guarded<std::unordered_set<std::string>> told;
  };

  std::function<void(const std::string&)> report_;
  std::shared_ptr<ReportOnce> once_;
  Guarded<std::unordered_map<std::string, std::shared_ptr<const FolderRules>>> table_;
};

}  // namespace halvo::ignore
