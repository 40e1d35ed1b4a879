#include "stored_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/unique_fd.h"

namespace halvo::device_sim {

namespace {

// The checked path of each entry, in the entries' order; the error of the
// first that fails.
template <typename Entries>
Result<std::vector<std::string>> CheckedPaths(const Entries& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& [rel, value] : entries) {
    auto path = JoinedDevicePath(rel);
    if (!path) return path.error().Wrap("invalid relative path \"" + rel + "\"");
    if (path->empty()) return Error("invalid relative path \"" + rel + "\": no file name");
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

Result<std::vector<ClientFile>> ClientInventory(ClientSizes sizes, ClientHashes hashes) {
  auto sizePaths = CheckedPaths(sizes);
  if (!sizePaths) return sizePaths.error();
  auto hashPaths = CheckedPaths(hashes);
  if (!hashPaths) return hashPaths.error();
  // One pass over the two sorted lists.
  std::vector<ClientFile> files;
  files.reserve(std::max(sizes.size(), hashes.size()));
  size_t i = 0, j = 0;
  while (i < sizes.size() || j < hashes.size()) {
    const bool fromSizes = j == hashes.size() || (i < sizes.size() && sizes[i].first <= hashes[j].first);
    const bool fromHashes = i == sizes.size() || (j < hashes.size() && hashes[j].first <= sizes[i].first);
    ClientFile file;
    if (fromSizes) {
      file.rel = std::move(sizes[i].first);
      file.path = std::move((*sizePaths)[i]);
      file.size = sizes[i].second;
      ++i;
    }
    if (fromHashes) {
      if (!fromSizes) {
        file.rel = std::move(hashes[j].first);
        file.path = std::move((*hashPaths)[j]);
      }
      file.hash = std::move(hashes[j].second);
      ++j;
    }
    files.push_back(std::move(file));
  }
  return files;
}

StoredFolder::StoredFolder(const StorageTree& storage, StoredFileHashes& hashes, const std::string& backupPath)
    : storage_(storage), hashes_(hashes), backupPath_(backupPath == "/" ? "" : backupPath) {
  // The path was checked when it was made; a failure here leaves the root.
  auto elements = SplitDevicePath(backupPath);
  if (elements) backupElements_ = std::move(*elements);
  backupDir_ = storage_.Resolve(backupElements_).string();
  while (backupDir_.size() > 1 && backupDir_.back() == '/') backupDir_.pop_back();
}

// The folder of the files looked up last, held open, and whether each folder
// seen lies inside the storage tree (asked once per folder).
class StoredFolder::FolderCursor {
 public:
  FolderCursor(const StorageTree& storage, const std::string& backupDir) : storage_(storage), backupDir_(backupDir) {}
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;

  // The open folder `folder` ("a/b", "" for the backup path's own), or -1
  // when it cannot be opened or leads outside the tree.
  int Enter(std::string_view folder) {
    if (entered_ && folder == folder_) return fd_.get();
    fd_.reset();
    entered_ = true;
    folder_.assign(folder);
    dir_ = backupDir_;
    if (!folder.empty()) {
      dir_ += '/';
      dir_ += folder;
    }
    fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return -1;
    auto [it, added] = contained_.try_emplace(dir_, false);
    if (added) it->second = storage_.Contains(dir_);
    if (!it->second) fd_.reset();
    return fd_.get();
  }
  // The entered folder's path on disk.
  const std::string& dir() const { return dir_; }

 private:
  const StorageTree& storage_;
  const std::string& backupDir_;
  std::unordered_map<std::string, bool> contained_;
  std::string folder_;
  std::string dir_;
  UniqueFd fd_;
  bool entered_ = false;
};

StoredFolder::Stored StoredFolder::Lookup(const std::string& path, FolderCursor& cursor, std::string& filePath) const {
  Stored s;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The name is the path's tail, so it ends where the path's text does.
  const char* name = path.c_str() + nameStart;
  if (IsUploadTemporary(name)) return s;
  int fd = cursor.Enter(std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash));
  if (fd < 0) return s;
  if (::fstatat(fd, name, &s.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st.st_mode)) return s;
  s.present = true;
  filePath.assign(cursor.dir());
  filePath += '/';
  filePath += name;
  return s;
}

InventoryComparison StoredFolder::Compare(const std::vector<ClientFile>& inventory) {
  InventoryComparison out;
  FolderCursor cursor(storage_, backupDir_);
  std::string filePath;
  for (const auto& file : inventory) {
    Stored stored = Lookup(file.path, cursor, filePath);
    bool wanted = !stored.present;
    if (stored.present) {
      ++out.figures.count;
      out.figures.size += stored.st.st_size;
      if (file.hash) {
        auto hash = hashes_.Hash(filePath, stored.st);
        wanted = !hash || *hash != *file.hash;
      } else if (file.size) {
        wanted = *file.size != stored.st.st_size;
      }
    }
    // The inventory is sorted by the relative path, as the list is.
    if (wanted) out.transferList.emplace_hint(out.transferList.end(), file.rel, backupPath_ + "/" + file.path);
  }
  return out;
}

StoredFigures StoredFolder::CountListed(const std::vector<std::string>& paths) const {
  StoredFigures figures;
  FolderCursor cursor(storage_, backupDir_);
  std::string filePath;
  for (const auto& path : paths) {
    Stored stored = Lookup(path, cursor, filePath);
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
