// The text of the folder-backup listing's answer, made again only when the
// listing differs from the last one answered: a page polling the listing
// many times a second mostly gets the same records, and writing them as
// JSON was most of the cost of an answer.
//
// Thread-safe: the lock is held only to swap the kept answer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/folder_backup.h"

namespace halvo::api {

class ListingAnswer {
 public:
  // The answer's JSON text for `list` (as RequestContext::JSONBody writes
  // it), pretty or not.
  std::string Text(std::vector<FolderBackup> list, bool pretty);

 private:
  struct Kept {
    std::vector<FolderBackup> list;  // compared whole, every field
    bool pretty = false;
    std::string text;
  };

  std::mutex mu_;  // guards kept_ (the pointer only)
  std::shared_ptr<const Kept> kept_;
};

}  // namespace halvo::api
