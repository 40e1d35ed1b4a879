#include "agent/remote/upload_limit_setting.h"

namespace halvo::remote {

namespace {

constexpr const char* kLimitKey = "limit";

nlohmann::json SectionOf(const UploadTimetable& table) { return nlohmann::json{{kLimitKey, table.Text()}}; }

}  // namespace

UploadLimitSetting::UploadLimitSetting(std::shared_ptr<AgentState> state, std::shared_ptr<UploadLimiter> limiter)
    : state_(std::move(state)), limiter_(std::move(limiter)) {}

std::optional<std::string> UploadLimitSetting::Load(const std::string& environment) {
  std::optional<std::string> problem;
  UploadTimetable kept;
  if (auto section = state_->Section(kSection)) {
    auto it = section->find(kLimitKey);
    // The agent writes only texts that parse; anything else was edited by
    // hand or by another version, and is said so rather than obeyed.
    auto table = it != section->end() && it->is_string() ? UploadTimetable::Parse(it->get<std::string>())
                                                         : Result<UploadTimetable>(Error("no limit text"));
    if (table) {
      kept = *table;
    } else {
      problem = "the kept upload limit is not used: " + table.error().text();
    }
  }
  limiter_->Set(kept);
  if (environment.empty()) return problem;
  auto fromEnvironment = UploadTimetable::Parse(environment);
  if (!fromEnvironment) {
    return std::string(kEnvironment) + ": " + fromEnvironment.error().text() + "; the upload limit is " + kept.Text();
  }
  limiter_->Set(*fromEnvironment);
  return problem;
}

Result<void> UploadLimitSetting::Apply(const UploadTimetable& table) {
  std::lock_guard lock(applyMu_);
  std::optional<nlohmann::json> before = state_->Section(kSection);
  if (auto kept = state_->SetSection(kSection, SectionOf(table)); !kept) {
    // The state's memory holds the new section already: put the old one back,
    // so what a later save writes is what is in force.
    (void)state_->SetSection(kSection, before.value_or(nlohmann::json()));
    return kept.error().Wrap("the upload limit was not changed");
  }
  limiter_->Set(table);
  return Ok();
}

UploadLimit UploadLimitSetting::Status() const {
  UploadLimit status;
  status.Limit = limiter_->Timetable().Text();
  const BytesPerSecond rate = limiter_->InForce();
  status.InForce = RateText(rate);
  if (rate != kNoLimit) status.InForceRate = rate;
  status.CurrentRate = limiter_->CurrentRate();
  return status;
}

}  // namespace halvo::remote
