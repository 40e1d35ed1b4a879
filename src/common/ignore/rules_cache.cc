#include "common/ignore/rules_cache.h"

#include <vector>

#include "common/clean_path.h"

namespace halvo::ignore {

RulesCache::RulesCache(std::function<void(const std::string&)> report)
    : report_(report), once_(std::make_shared<ReportOnce>(std::move(report))) {}

void RulesCache::ReportOnce::operator()(const std::string& line) {
  if (!report) return;
  // Deeper files are read at every walk; each of their problems is told
  // once for the life of the agent, whatever the walks.
  bool first = told.With([&](auto& lines) {
    if (lines.size() >= kMostRemembered) lines.clear();
    return lines.insert(line).second;
  });
  if (first) report(line);
}

std::shared_ptr<const FolderRules> RulesCache::Get(const std::string& folder) {
  const std::string key = CleanPath(folder);
  auto file = FolderRules::ReadIgnoreFile(key);
  std::optional<std::string> text = file ? std::move(*file) : std::nullopt;
  std::optional<std::string> fileError = file ? std::nullopt : std::optional<std::string>(file.error().text());
  auto same = [&](const auto& table) -> std::shared_ptr<const FolderRules> {
    auto it = table.find(key);
    if (it != table.end() && it->second->Text() == text && it->second->FileError() == fileError) return it->second;
    return nullptr;
  };
  if (auto cached = table_.With(same)) return cached;

  std::vector<Problem> problems;
  auto fresh = fileError ? FolderRules::Unusable(*fileError)
                         : std::make_shared<const FolderRules>(std::move(text), &problems, key,
                                                               [once = once_](const std::string& line) { (*once)(line); });
  // Another caller may have compiled the same text meanwhile: the first one
  // installed wins and is the only one to report.
  bool installed = false;
  auto rules = table_.With([&](auto& table) {
    auto it = table.find(key);
    if (it != table.end() && it->second->Text() == fresh->Text() && it->second->FileError() == fresh->FileError()) {
      return it->second;
    }
    table[key] = fresh;
    installed = true;
    return fresh;
  });
  if (installed && report_) {
    const std::string file = JoinPath(key, kIgnoreFileName);
    for (const auto& p : problems) report_(ProblemText(file, p));
  }
  return rules;
}

void RulesCache::Forget(const std::string& folder) {
  // The path is cleaned as in Get, so that both use the same key.
  table_.With([&](auto& table) { table.erase(CleanPath(folder)); });
}

}  // namespace halvo::ignore
