/*
 * Converts the upload limit records to and from JSON; both readers call RequireObject before they
 * read a member.
 */
#include "records/upload_limit.h"

#include "common/json/json.h"

namespace halvo {

using json::ReadOptional;
using json::ReadText;
using json::RequireObject;
using json::WriteOptional;

void to_json(nlohmann::json& j, const UploadLimit& r) {
  j = nlohmann::json::object();
  j["limit"] = r.Limit;
  j["in_force"] = r.InForce;
  WriteOptional(j, "in_force_rate", r.InForceRate);
  j["current_rate"] = r.CurrentRate;
}

void from_json(const nlohmann::json& j, UploadLimit& r) {
  RequireObject(j);
  ReadText(j, "limit", r.Limit);
  ReadText(j, "in_force", r.InForce);
  ReadOptional(j, "in_force_rate", r.InForceRate);
  // Read through an optional so that CurrentRate becomes 0 when ReadOptional leaves it empty,
  // instead of keeping whatever r held before.
  std::optional<double> rate;
  ReadOptional(j, "current_rate", rate);
  r.CurrentRate = rate.value_or(0);
}

void to_json(nlohmann::json& j, const UploadLimitRequest& r) {
  j = nlohmann::json::object();
  j["limit"] = r.Limit;
}

void from_json(const nlohmann::json& j, UploadLimitRequest& r) {
  RequireObject(j);
  ReadText(j, "limit", r.Limit);
}

}  // namespace halvo
