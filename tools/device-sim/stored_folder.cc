#include "stored_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace halvo::device_sim {

Result<std::map<std::string, ClientFile>> ClientInventory(const std::map<std::string, int64_t>* sizes,
                                                           const std::map<std::string, std::string>* hashes) {
  std::map<std::string, ClientFile> inventory;
  auto entry = [&](const std::string& rel) -> Result<ClientFile*> {
    auto it = inventory.find(rel);
    if (it != inventory.end()) return &it->second;
    auto elements = SplitDevicePath(rel);
    if (!elements) return elements.error().Wrap("invalid relative path \"" + rel + "\"");
    if (elements->empty()) return Error("invalid relative path \"" + rel + "\": no file name");
    ClientFile file;
    file.elements = std::move(*elements);
    return &inventory.emplace(rel, std::move(file)).first->second;
  };
  if (sizes) {
    for (const auto& [rel, size] : *sizes) {
      auto file = entry(rel);
      if (!file) return file.error();
      (*file)->size = size;
    }
  }
  if (hashes) {
    for (const auto& [rel, hash] : *hashes) {
      auto file = entry(rel);
      if (!file) return file.error();
      (*file)->hash = hash;
    }
  }
  return inventory;
}

StoredFolder::StoredFolder(const StorageTree& storage, StoredFileHashes& hashes, const std::string& backupPath)
    : storage_(storage), hashes_(hashes), backupPath_(backupPath == "/" ? "" : backupPath) {
  // The path was checked when it was made; a failure here leaves the root.
  auto elements = SplitDevicePath(backupPath);
  if (elements) backupElements_ = std::move(*elements);
}

class StoredFolder::FolderCursor {
 public:
  FolderCursor() = default;
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;
  ~FolderCursor() { Close(); }

  // The open folder of `elements`' file (all but the last element), and its
  // path; the descriptor is -1 when the folder cannot be opened.
  int Enter(const std::vector<std::string>& folderElements, const StorageTree& storage) {
    if (fd_ >= 0 || opened_) {
      if (folderElements == elements_) return fd_;
      Close();
    }
    elements_ = folderElements;
    path_ = storage.Resolve(elements_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    opened_ = true;
    return fd_;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    opened_ = false;
  }

  std::vector<std::string> elements_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool opened_ = false;
};

StoredFolder::Stored StoredFolder::Lookup(const std::vector<std::string>& elements, ContainedCache& contained,
                                          FolderCursor& cursor) const {
  Stored s;
  const std::string& name = elements.back();
  if (IsUploadTemporary(name)) return s;
  std::vector<std::string> folderElements = backupElements_;
  folderElements.insert(folderElements.end(), elements.begin(), elements.end() - 1);
  int fd = cursor.Enter(folderElements, storage_);
  if (fd < 0) return s;
  if (::fstatat(fd, name.c_str(), &s.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st.st_mode)) return s;
  const std::filesystem::path& folder = cursor.path();
  auto [it, added] = contained.try_emplace(folder.string(), false);
  if (added) it->second = storage_.Contains(folder);
  s.present = it->second;
  if (s.present) s.path = folder / name;
  return s;
}

InventoryComparison StoredFolder::Compare(const std::map<std::string, ClientFile>& inventory) {
  InventoryComparison out;
  ContainedCache contained;
  FolderCursor cursor;
  for (const auto& [rel, file] : inventory) {
    Stored stored = Lookup(file.elements, contained, cursor);
    bool wanted = !stored.present;
    if (stored.present) {
      ++out.figures.count;
      out.figures.size += stored.st.st_size;
      if (file.hash) {
        auto hash = hashes_.Hash(stored.path, stored.st);
        wanted = !hash || *hash != *file.hash;
      } else if (file.size) {
        wanted = *file.size != stored.st.st_size;
      }
    }
    if (wanted) {
      std::string destination = backupPath_;
      for (const auto& e : file.elements) destination += "/" + e;
      out.transferList.emplace(rel, std::move(destination));
    }
  }
  return out;
}

StoredFigures StoredFolder::CountListed(const std::vector<std::vector<std::string>>& files) const {
  StoredFigures figures;
  ContainedCache contained;
  FolderCursor cursor;
  for (const auto& elements : files) {
    Stored stored = Lookup(elements, contained, cursor);
    if (!stored.present) continue;
    ++figures.count;
    figures.size += stored.st.st_size;
  }
  return figures;
}

StoredFigures StoredFolder::CountAll() const {
  StoredFigures figures;
  auto root = storage_.Resolve(backupElements_);
  std::error_code ec;
  if (!storage_.Contains(root)) return figures;
  auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (IsUploadTemporary(it->path().filename().string())) continue;
    auto size = it->file_size(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    ++figures.count;
    figures.size += static_cast<int64_t>(size);
  }
  return figures;
}

}  // namespace halvo::device_sim
