#include "agent/remote/remote.h"

#include <filesystem>

#include "agent/remote/copy_file.h"
#include "agent/remote/fs.h"

namespace halvo::remote {

std::string RemoteDir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string RemoteBase(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<Remote> NewRemote(const Context& /*ctx*/, const std::string& remoteType, const std::string& remoteURL) {
  auto config = CreateRemote(remoteType, remoteType, {{"url", remoteURL}});
  if (!config) return config.error();
  return Remote{remoteType, std::move(*config)};
}

Result<void> Remote::SyncFile(const Context& ctx, const std::string& srcFilePath,
                              const std::string& dstFilePath) const {
  const std::filesystem::path src(srcFilePath);
  std::string srcDir = src.parent_path().string();
  if (srcDir.empty()) srcDir = ".";
  // The source is always local: a folder name holding ":" must not be taken
  // for a remote.
  Fs srcFs = OpenLocalFs(srcDir);
  auto dstFs = OpenFs(name + ":" + RemoteDir(dstFilePath));
  if (!dstFs) return dstFs.error();
  return CopyFile(ctx, *dstFs, srcFs, RemoteBase(dstFilePath), src.filename().string());
}

}  // namespace halvo::remote
