// The memory of a run over one folder up to its first upload, made as a run
// makes it: the scan's two inventories, the server check's request to the
// device (the development device on loopback) and the transfer list in its
// answer, which the run then holds through its transfer, beside what the
// transfer knows of the listed files from the hash cache. With a config
// folder, the scan loads the folder's hash cache there first and saves it
// after the hash walk, as a run does (run it twice for a run with a full
// cache).
//   memory_bench FOLDER GATEWAY_URL CLIENT_ID [CONFIG_FOLDER]
// Prints one line: files, transfer list entries, peak resident bytes of the
// process (VmHWM). Run it over an empty folder for the idle figure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/backup/hash_cache_store.h"
#include "common/fs_walk.h"
#include "common/release_memory.h"
#include "device/proxy/client.h"

namespace {

// The process's peak resident set, in bytes, as the kernel keeps it.
long long PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the agent sets it up.
  halvo::ShareFewAllocatorArenas();
  halvo::KeepAllocatorThresholdsFixed();
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER GATEWAY_URL CLIENT_ID\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string gateway = argv[2];
  const std::string clientID = argv[3];
  const std::string configFolder = argc > 4 ? argv[4] : "";
  auto ctx = halvo::Context::Background();
  auto client = halvo::proxy::NewClientWithResponses(gateway + "/v2/files", {});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }

  // The request record as a run builds it; the preparation goes first.
  halvo::proxy::FolderBackup request;
  request.ClientName = "bench";
  request.ClientType = "bench";
  request.ClientFolderPath = folder;
  request.BackupFolderPath = "/bench";
  request.KeepHistoryCopy = false;
  halvo::proxy::RunFolderBackupParams prepare;
  prepare.PrepareOnly = true;
  auto prepared = (*client)->RunFolderBackupWithResponse(ctx, clientID, prepare, request, {});
  if (!prepared || prepared->StatusCode() != 200) {
    std::fprintf(stderr, "preparation failed: %s\n", prepared ? prepared->Status().c_str() : prepared.error().text().c_str());
    return 1;
  }

  // The scan as the scan stage makes it: one walk that takes every size and
  // the hashes the cache holds, then the reads of the rest, with the cache
  // living from before the walk until it is saved.
  halvo::FileSizeMap sizes;
  halvo::FileHashMap hashes;
  bool cacheCurrent = false;
  {
    std::unique_ptr<halvo::HashCache> cache;
    if (!configFolder.empty()) {
      cache = std::make_unique<halvo::HashCache>();
      (void)halvo::LoadHashCache(configFolder, folder, *cache);
      cache->BeginScan();
    }
    halvo::FilesToRead toRead;
    if (auto r = halvo::FileSizesSettlingHashes(ctx, folder, 4, nullptr, sizes, hashes, toRead, nullptr, cache.get());
        !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    if (auto r = halvo::HashFilesToRead(ctx, folder, 4, nullptr, sizes, toRead, hashes, cache.get()); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    if (cache) cacheCurrent = cache->Unchanged() || halvo::SaveHashCache(configFolder, folder, *cache).has_value();
  }
  // As the run does once the scan has let go of the cache.
  halvo::ReleaseFreedMemory();

  // The server check as the run makes it: the body is encoded once, the
  // sizes come back to the run and the hashes are let go before the answer.
  halvo::proxy::RunFolderBackupParams check;
  check.PrepareOnly = false;
  request.ClientFolderFileSizes = std::move(sizes);
  request.ClientFolderFileHashes = std::move(hashes);
  std::string body = halvo::proxy::EncodeFolderBackup(request);
  sizes = std::move(*request.ClientFolderFileSizes);
  const size_t files = sizes.size();
  request.ClientFolderFileSizes.reset();
  request.ClientFolderFileHashes.reset();
  // The run keeps the answer's record, not its text.
  halvo::proxy::FolderBackup data;
  {
    auto answer =
        (*client)->RunFolderBackupWithBodyWithResponse(ctx, clientID, check, "application/json", std::move(body), {});
    if (!answer || answer->StatusCode() != 200 || !answer->JSON200 || !answer->JSON200->Data) {
      std::fprintf(stderr, "server check failed: %s\n",
                   answer ? answer->Status().c_str() : answer.error().text().c_str());
      return 1;
    }
    data = std::move(*answer->JSON200->Data);
  }
  const auto& list = data.ClientFolderFileTransferList;
  // The transfer's start: what the listed files were when they were hashed.
  halvo::HashedIdentities hashedAs;
  if (list && cacheCurrent) hashedAs = halvo::CachedIdentities(configFolder, folder, *list);
  std::printf("files %zu list %zu known %zu peak_rss %lld\n", files, list ? list->size() : 0, hashedAs.size(),
              PeakResidentBytes());
  return 0;
}
