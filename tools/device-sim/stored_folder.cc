#include "stored_folder.h"

#include <sys/stat.h>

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

StoredFolder::Stored StoredFolder::Lookup(const std::vector<std::string>& elements, ContainedCache& contained) const {
  std::vector<std::string> all = backupElements_;
  all.insert(all.end(), elements.begin(), elements.end());
  Stored s;
  s.path = storage_.Resolve(all);
  if (IsUploadTemporary(all.back())) return s;
  if (::lstat(s.path.c_str(), &s.st) != 0 || !S_ISREG(s.st.st_mode)) return s;
  auto folder = s.path.parent_path();
  auto [it, added] = contained.try_emplace(folder.string(), false);
  if (added) it->second = storage_.Contains(folder);
  s.present = it->second;
  return s;
}

InventoryComparison StoredFolder::Compare(const std::map<std::string, ClientFile>& inventory) {
  InventoryComparison out;
  ContainedCache contained;
  for (const auto& [rel, file] : inventory) {
    Stored stored = Lookup(file.elements, contained);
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
  for (const auto& elements : files) {
    Stored stored = Lookup(elements, contained);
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
