/*
 * Turns a pair of file system handles into one WebDAV upload. CopyFile checks the direction and
 * the names, WebdavTarget derives the destination from the definition held in the handle, and
 * UploadFile does the transfer. The statistics group hears of a copy only after those checks, so a
 * refused call leaves its counts untouched.
 */
#include "agent/remote/copy_file.h"

#include <filesystem>

#include "agent/remote/stats_group.h"
#include "agent/remote/webdav_upload.h"

namespace halvo::remote {

namespace {

bool ValidFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Result<UploadTarget> WebdavTarget(const Fs& dstFs, const std::string& dstName) {
  const RemoteConfig& config = dstFs.RemoteDefinition();
  auto url = config.parameters.find("url");
  if (config.type != "webdav" || url == config.parameters.end()) {
    return Error("remote \"" + config.name + "\" is not a webdav remote");
  }
  std::string base = url->second;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return UploadTarget{base, dstFs.DirSegments(), dstName};
}

}  // namespace

Result<void> CopyFile(const Context& ctx, const Fs& dstFs, const Fs& srcFs, const std::string& dstName,
                      const std::string& srcName) {
  if (!srcFs.IsLocal() || dstFs.IsLocal()) {
    return Error("copy from " + srcFs.String() + " to " + dstFs.String() + " is not supported");
  }
  if (!ValidFileName(dstName)) return Error("invalid destination file name \"" + dstName + "\"");
  // The destination name must be a single segment, but srcName may contain "/" and so name a file
  // in a subdirectory of LocalDir.
  if (srcName.empty()) return Error("invalid source file name \"\"");
  auto target = WebdavTarget(dstFs, dstName);
  if (!target) return target.error();
  const std::string localPath = (std::filesystem::path(srcFs.LocalDir()) / srcName).string();

  std::shared_ptr<StatsGroup> stats = StatsGroupFromContext(ctx);
  if (stats) stats->CopyStarted();
  SentCallback onSent;
  // The callback refers to the local stats pointer, so it must not be called after CopyFile has
  // returned.
  if (stats) onSent = [&stats](int64_t n) { stats->BytesSent(n); };

  auto outcome = UploadFile(ctx, *target, localPath, OptionsFromContext(ctx), onSent);
  if (!outcome) {
    if (stats) stats->Failed();
    return outcome.error();
  }
  // Each return after CopyStarted reports one outcome: Failed above, or Checked or Transferred
  // here.
  if (stats) (*outcome == UploadOutcome::kUnchanged) ? stats->Checked() : stats->Transferred();
  return Ok();
}

}  // namespace halvo::remote
