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
#include <utility>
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
  std::string rel;   // as sent
  std::string path;  // checked, its elements joined by "/" (JoinedDevicePath)
  std::optional<int64_t> size;
  std::optional<std::string> hash;
};

struct InventoryComparison {
  // Relative path as sent -> destination device path.
  std::map<std::string, std::string> transferList;
  // The listed files that the device holds (whatever their content).
  StoredFigures figures;
  // Of those, the ones it does not want; and the paths (ClientFile::path)
  // of the wanted files, stored or not.
  StoredFigures kept;
  std::vector<std::string> wantedPaths;
};

// The two maps of a server check, each as (relative path, value) pairs
// sorted by path, every path once.
using ClientSizes = std::vector<std::pair<std::string, int64_t>>;
using ClientHashes = std::vector<std::pair<std::string, std::string>>;

// Builds the inventory, sorted by relative path, from the two lists of a
// server check. Every relative path must pass JoinedDevicePath and name at
// least one element; the first one that does not (sizes first) is the error.
Result<std::vector<ClientFile>> ClientInventory(ClientSizes sizes, ClientHashes hashes);

class StoredFolder {
 public:
  // `backupPath` is a device path made by BackupFolderPathFor.
  StoredFolder(const StorageTree& storage, StoredFileHashes& hashes, const std::string& backupPath);

  // A file is wanted when it is not stored, or its stored hash differs from
  // the client's (the size is compared only when no hash was sent). Files of
  // one folder are best next to each other: each folder is opened once per
  // run of them, and its files are looked up by name in it.
  InventoryComparison Compare(const std::vector<ClientFile>& inventory);
  // Figures over the listed files only, each a path as ClientFile::path.
  StoredFigures CountListed(const std::vector<std::string>& paths) const;
  // Figures over everything stored below the path.
  StoredFigures CountAll() const;

 private:
  struct Stored {
    bool present = false;
    struct stat st {};
    int dirFd = -1;              // the open folder that holds it
    const char* name = nullptr;  // its name there
  };
  class FolderCursor;
  // Looks up `path` (ClientFile::path); when it is stored, `filePath` is
  // left holding its path on disk (to name it in errors).
  Stored Lookup(const std::string& path, FolderCursor& cursor, std::string& filePath) const;

  const StorageTree& storage_;
  StoredFileHashes& hashes_;
  std::string backupPath_;
  std::vector<std::string> backupElements_;
  std::string backupDir_;  // the backup path's folder on disk
};

}  // namespace halvo::device_sim
