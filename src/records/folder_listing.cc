/*
 * Builds a new listing out of the previous one so that unchanged parts keep their objects and
 * serials. Records first become shared pointers, the old ones where equal, and the pointer
 * overload then decides whether the whole listing can be reused.
 */
#include "records/folder_listing.h"

#include <atomic>
#include <utility>

namespace halvo {

uint64_t NextListingSerial() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order suffices: the atomic add alone makes the numbers unique, and no other data is
  // published through it.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const ListedFolder> NewListedFolder(FolderBackup record) {
  return std::make_shared<const ListedFolder>(ListedFolder{NextListingSerial(), std::move(record)});
}

std::shared_ptr<const FolderListing> ShareUnchanged(std::vector<FolderBackup> records,
                                                    const std::shared_ptr<const FolderListing>& before) {
  std::vector<std::shared_ptr<const ListedFolder>> folders;
  folders.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // Matching goes by position: with distinct records A, B before and X, A, B now, none equals
    // the one at its place, so all three get new serials.
    if (before && i < before->folders.size() && before->folders[i]->record == records[i]) {
      folders.push_back(before->folders[i]);
    } else {
      folders.push_back(NewListedFolder(std::move(records[i])));
    }
  }
  return ShareUnchanged(std::move(folders), before);
}

std::shared_ptr<const FolderListing> ShareUnchanged(std::vector<std::shared_ptr<const ListedFolder>> folders,
                                                    const std::shared_ptr<const FolderListing>& before) {
  if (before && before->folders == folders) return before;  // compares the records' addresses
  return std::make_shared<const FolderListing>(FolderListing{NextListingSerial(), std::move(folders)});
}

std::vector<FolderBackup> Records(const FolderListing& listing) {
  std::vector<FolderBackup> out;
  out.reserve(listing.folders.size());
  for (const auto& f : listing.folders) out.push_back(f->record);
  return out;
}

}  // namespace halvo
