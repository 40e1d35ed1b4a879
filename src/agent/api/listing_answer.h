// The text of the folder-backup listing's answer, made again only for what
// differs from the last answer: a page polling the listing many times a
// second mostly gets the same listing, and writing records as JSON was most
// of the cost of an answer. The same listing (see FolderListing) gets the
// kept text; a listing that shares records with the last one gets their
// kept texts, and only the other records are written.
//
// Thread-safe: the lock is held only to swap the kept answer.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/folder_backup.h"
#include "records/folder_listing.h"

namespace halvo::api {

class ListingAnswer {
 public:
  // The answer's JSON text for `listing` (as RequestContext::JSONBody writes
  // it), pretty or not.
  std::string Text(const std::shared_ptr<const FolderListing>& listing, bool pretty);
  // The same for records given apart: those equal to the last answer's
  // records at their places are taken as those.
  std::string Text(std::vector<FolderBackup> list, bool pretty);

 private:
  struct Kept {
    std::shared_ptr<const FolderListing> listing;
    std::string text;
    // Where each record's text lies in `text`, by its place; only for the
    // compact form, whose records' texts are written one after another.
    std::vector<std::pair<size_t, size_t>> spans;
  };

  static std::shared_ptr<const Kept> compact(const std::shared_ptr<const FolderListing>& listing,
                                             const Kept* before);
  std::shared_ptr<const Kept> kept(bool pretty);

  std::mutex mu_;  // guards kept_ (the pointers only)
  std::shared_ptr<const Kept> kept_[2];  // compact, pretty
};

}  // namespace halvo::api
