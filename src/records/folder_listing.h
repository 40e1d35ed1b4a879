// A folder-backup listing whose records are shared between listings.
//
// A listing that differs from the one before it in a few records shares
// every other record with it, and a listing equal to the one before it is
// that same listing: whoever turns listings into text keeps the text of
// each record by its serial and of the whole listing by the listing's, and
// compares numbers instead of fields.
//
// A FolderListing and its records never change once made, so any thread
// may read them without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "records/folder_backup.h"

namespace halvo {

struct ListedFolder {
  uint64_t serial;  // never given to another record
  FolderBackup record;
};

struct FolderListing {
  uint64_t serial;  // never given to another listing
  std::vector<std::shared_ptr<const ListedFolder>> folders;
};

// A number never handed out before, for a record or a listing.
uint64_t NextListingSerial();

std::shared_ptr<const ListedFolder> NewListedFolder(FolderBackup record);

// The listing of `records`, in their order: each record equal to the one at
// its place in `before` is that one, and when every record and the length
// are equal the listing is `before` itself. `before` may be null.
std::shared_ptr<const FolderListing> ShareUnchanged(std::vector<FolderBackup> records,
                                                    const std::shared_ptr<const FolderListing>& before);

// The same with records already shared: `before` itself when every record
// is the one at its place in `before`.
std::shared_ptr<const FolderListing> ShareUnchanged(std::vector<std::shared_ptr<const ListedFolder>> folders,
                                                    const std::shared_ptr<const FolderListing>& before);

// The records, copied out.
std::vector<FolderBackup> Records(const FolderListing& listing);

}  // namespace halvo
