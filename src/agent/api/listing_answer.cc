/*
 * Builds the listing's JSON text and keeps the last one of each form, compact and pretty. Text
 * returns the kept text when asked for the same listing object again; otherwise compact copies the
 * unchanged records' texts out of the last answer, while the pretty form is written whole. Kept
 * answers are const once stored, so their text is read without the lock.
 */
#include "agent/api/listing_answer.h"

#include "agent/api/request_context.h"

namespace halvo::api {

namespace {

// The compact answer is {"data":[record,record,...]} and a line break, each
// record written as JSONBody writes it inside the answer.
constexpr std::string_view kHead = "{\"data\":[";
constexpr std::string_view kTail = "]}\n";

std::string RecordText(const FolderBackup& record) {
  return nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<const ListingAnswer::Kept> ListingAnswer::kept(bool pretty) {
  std::lock_guard lock(mu_);
  return kept_[pretty];
}

std::shared_ptr<const ListingAnswer::Kept> ListingAnswer::compact(const std::shared_ptr<const FolderListing>& listing,
                                                                  const Kept* before) {
  auto made = std::make_shared<Kept>();
  made->listing = listing;
  made->spans.reserve(listing->folders.size());
  std::string& text = made->text;
  text.reserve(before ? before->text.size() + before->text.size() / 8 : 4096);
  text += kHead;
  for (size_t i = 0; i < listing->folders.size(); ++i) {
    if (i > 0) text += ',';
    const size_t begin = text.size();
    // Records are matched by place, so one inserted at the front shifts the others and they are
    // written again.
    if (before && i < before->spans.size() && before->listing->folders[i] == listing->folders[i]) {
      const auto [from, to] = before->spans[i];
      text.append(before->text, from, to - from);
    } else {
      text += RecordText(listing->folders[i]->record);
    }
    // The span leaves out the comma: the head is 9 bytes, so a first record of 20 bytes is kept as
    // 9 to 29 and the second begins at 30.
    made->spans.emplace_back(begin, text.size());
  }
  text += kTail;
  return made;
}

std::string ListingAnswer::Text(const std::shared_ptr<const FolderListing>& listing, bool pretty) {
  std::shared_ptr<const Kept> before = kept(pretty);
  if (before && before->listing == listing) return before->text;
  std::shared_ptr<const Kept> made;
  if (pretty) {
    auto whole = std::make_shared<Kept>();
    whole->listing = listing;
    whole->text = RequestContext::JSONBody(FolderBackupsOK{Records(*listing), std::nullopt}, true);
    made = std::move(whole);
  } else {
    made = compact(listing, before.get());
  }
  // Copied before made is moved away, and outside the lock. Two callers may build the same answer
  // at once; the later one is kept.
  std::string text = made->text;
  std::lock_guard lock(mu_);
  before = std::exchange(kept_[pretty], std::move(made));
  // `before`, perhaps the last owner of its listing, goes after the unlock.
  return text;
}

std::string ListingAnswer::Text(std::vector<FolderBackup> list, bool pretty) {
  std::shared_ptr<const Kept> before = kept(pretty);
  return Text(ShareUnchanged(std::move(list), before ? before->listing : nullptr), pretty);
}

}  // namespace halvo::api
