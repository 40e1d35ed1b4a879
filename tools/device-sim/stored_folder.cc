#include "stored_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/unique_fd.h"

namespace halvo::device_sim {

Result<std::vector<ClientFile>> ClientInventory(ClientSizes sizes, ClientHashes hashes) {
  // One pass over the two sorted lists, each path checked once; the first
  // bad path of the sizes is the error, else the first of the hashes.
  std::optional<Error> sizesError, hashesError;
  std::vector<ClientFile> files;
  files.reserve(std::max(sizes.size(), hashes.size()));
  size_t i = 0, j = 0;
  while (i < sizes.size() || j < hashes.size()) {
    const bool fromSizes = j == hashes.size() || (i < sizes.size() && sizes[i].first <= hashes[j].first);
    const bool fromHashes = i == sizes.size() || (j < hashes.size() && hashes[j].first <= sizes[i].first);
    ClientFile file;
    file.rel = std::move(fromSizes ? sizes[i].first : hashes[j].first);
    if (fromSizes) file.size = sizes[i++].second;
    if (fromHashes) file.hash = std::move(hashes[j++].second);
    std::optional<Error>& error = fromSizes ? sizesError : hashesError;
    if (!error) {
      auto path = JoinedDevicePath(file.rel);
      if (!path) {
        error = path.error().Wrap("invalid relative path \"" + file.rel + "\"");
      } else if (path->empty()) {
        error = Error("invalid relative path \"" + file.rel + "\": no file name");
      } else {
        file.path = std::move(*path);
      }
    }
    if (sizesError) return *sizesError;
    files.push_back(std::move(file));
  }
  if (hashesError) return *hashesError;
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

// The folder of the files looked up last, held open. Each folder is opened
// from the backup path's own, element by element with links refused (and
// that one from the storage root the same way), so whatever is found lies
// inside the storage tree without resolving a path per folder or per file.
class StoredFolder::FolderCursor {
 public:
  explicit FolderCursor(const StorageTree& storage, const std::vector<std::string>& backupElements) {
    UniqueFd root(::open(storage.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string below;
    for (const auto& e : backupElements) below += e + "/";
    if (root) backup_ = OpenDirectoryBelow(root.get(), below);
  }
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;

  // The open folder `folder` ("a/b", "" for the backup path's own), or -1
  // when it cannot be opened or is reached only through a link.
  int Enter(std::string_view folder) {
    if (entered_ && folder == folder_) return fd_.get();
    entered_ = true;
    folder_.assign(folder);
    fd_ = backup_ ? OpenDirectoryBelow(backup_.get(), folder) : UniqueFd();
    return fd_.get();
  }

 private:
  UniqueFd backup_;
  std::string folder_;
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
  s.dirFd = fd;
  s.name = name;
  filePath.assign(backupDir_);
  filePath += '/';
  filePath += path;
  return s;
}

InventoryComparison StoredFolder::Compare(const std::vector<ClientFile>& inventory) {
  InventoryComparison out;
  FolderCursor cursor(storage_, backupElements_);
  std::string filePath;
  for (const auto& file : inventory) {
    Stored stored = Lookup(file.path, cursor, filePath);
    bool wanted = !stored.present;
    if (stored.present) {
      ++out.figures.count;
      out.figures.size += stored.st.st_size;
      if (file.hash) {
        auto hash = hashes_.HashAt(stored.dirFd, stored.name, filePath, stored.st);
        wanted = !hash || *hash != *file.hash;
      } else if (file.size) {
        wanted = *file.size != stored.st.st_size;
      }
    }
    // The inventory is sorted by the relative path, as the list is.
    if (wanted) {
      out.transferList.emplace_hint(out.transferList.end(), file.rel, backupPath_ + "/" + file.path);
      out.wantedPaths.push_back(file.path);
    } else {
      ++out.kept.count;
      out.kept.size += stored.st.st_size;
    }
  }
  return out;
}

StoredFigures StoredFolder::CountListed(const std::vector<std::string>& paths) const {
  StoredFigures figures;
  FolderCursor cursor(storage_, backupElements_);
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
