#include "agent/api/listing_answer.h"

#include "agent/api/request_context.h"

namespace halvo::api {

std::string ListingAnswer::Text(std::vector<FolderBackup> list, bool pretty) {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (kept && kept->pretty == pretty && kept->list == list) return kept->text;
  auto made = std::make_shared<Kept>();
  made->text = RequestContext::JSONBody(FolderBackupsOK{list, std::nullopt}, pretty);
  made->list = std::move(list);
  made->pretty = pretty;
  std::string text = made->text;
  std::lock_guard lock(mu_);
  kept_ = std::move(made);
  return text;
}

}  // namespace halvo::api
