// What the device holds below one backup folder path of its storage tree,
// and which of a client's files it still needs.
//
// Reads the disk only; holds no lock of its own (the hash cache has one).
// Upload temporaries, symbolic links and anything outside the storage tree
// count as not stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "device_path.h"
#include "stored_file_hashes.h"

namespace halvo::device_sim {

struct StoredFigures {
  int64_t count = 0;
  int64_t size = 0;
};

// One file of the client's inventory, by the relative path it was sent with.
struct ClientFile {
  std::vector<std::string> elements;  // the checked relative path
  std::optional<int64_t> size;
  std::optional<std::string> hash;
};

struct InventoryComparison {
  // Relative path as sent -> destination device path.
  std::map<std::string, std::string> transferList;
  // The listed files that the device holds (whatever their content).
  StoredFigures figures;
};

// Builds the inventory from the two maps of a server check. Every relative
// path must pass SplitDevicePath and name at least one element.
Result<std::map<std::string, ClientFile>> ClientInventory(const std::map<std::string, int64_t>* sizes,
                                                           const std::map<std::string, std::string>* hashes);

class StoredFolder {
 public:
  // `backupPath` is a device path made by BackupFolderPathFor.
  StoredFolder(const StorageTree& storage, StoredFileHashes& hashes, const std::string& backupPath);

  // A file is wanted when it is not stored, or its stored hash differs from
  // the client's (the size is compared only when no hash was sent).
  InventoryComparison Compare(const std::map<std::string, ClientFile>& inventory);
  // Figures over the listed relative paths only.
  StoredFigures CountListed(const std::vector<std::vector<std::string>>& files) const;
  // Figures over everything stored below the path.
  StoredFigures CountAll() const;

 private:
  struct Stored {
    bool present = false;
    std::filesystem::path path;
    struct stat st {};
  };
  // Folder -> inside the tree, so that a walk over many files of few folders
  // resolves each folder once.
  using ContainedCache = std::unordered_map<std::string, bool>;
  // The folder of the files looked up last, held open: the inventory comes
  // sorted by path, so files of one folder follow each other, and each is
  // looked up by its name in the folder instead of by its whole path.
  class FolderCursor;
  Stored Lookup(const std::vector<std::string>& elements, ContainedCache& contained, FolderCursor& cursor) const;

  const StorageTree& storage_;
  StoredFileHashes& hashes_;
  std::string backupPath_;
  std::vector<std::string> backupElements_;
};

}  // namespace halvo::device_sim
