#include "server_check_request.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/json/json.h"

namespace halvo::device_sim {

namespace {

const std::vector<std::vector<std::string>> kInventoryMaps = {{"client_folder_file_sizes"},
                                                              {"client_folder_file_hashes"}};

// Sorts by path; false when a path is there twice (the plain decoding then
// keeps the last, as JSON objects do).
template <typename List>
bool SortedOnce(List& list) {
  auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(list.begin(), list.end(), byPath)) std::sort(list.begin(), list.end(), byPath);
  return std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) ==
         list.end();
}

// The body through one JSON value of all of it: slower and bigger, but it
// judges every body, and its errors are the answer's texts.
Result<BackupRequest> DecodeWhole(std::string_view body) {
  BackupRequest out;
  try {
    out.record = nlohmann::json::parse(body).get<DeviceFolderBackup>();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (out.record.ClientFolderFileSizes) {
    out.sizes.assign(out.record.ClientFolderFileSizes->begin(), out.record.ClientFolderFileSizes->end());
    out.record.ClientFolderFileSizes.reset();
  }
  if (out.record.ClientFolderFileHashes) {
    out.hashes.assign(out.record.ClientFolderFileHashes->begin(), out.record.ClientFolderFileHashes->end());
    out.record.ClientFolderFileHashes.reset();
  }
  return out;
}

}  // namespace

Result<BackupRequest> DecodeBackupRequest(std::string_view body) {
  BackupRequest out;
  json::MemberSink sink;
  sink.begin = [&](size_t path) {
    if (path == 0) out.sizes.clear();
    else out.hashes.clear();
  };
  // Anything but a member of the right type is left to the plain decoding,
  // which reports it.
  sink.take = [&](size_t path, std::string&& key, json::Value&& value) -> bool {
    if (path == 0) {
      std::optional<int64_t> size = json::Int64Of(value);
      if (!size) return false;
      out.sizes.emplace_back(std::move(key), *size);
      return true;
    }
    if (!value.is_string()) return false;
    out.hashes.emplace_back(std::move(key), std::move(value.get_ref<std::string&>()));
    return true;
  };
  auto parsed = json::ParseDiverting(body, kInventoryMaps, sink);
  if (!parsed || !*parsed) return DecodeWhole(body);
  try {
    out.record = (**parsed).get<DeviceFolderBackup>();
  } catch (const std::exception&) {
    return DecodeWhole(body);
  }
  out.record.ClientFolderFileSizes.reset();
  out.record.ClientFolderFileHashes.reset();
  if (!SortedOnce(out.sizes) || !SortedOnce(out.hashes)) return DecodeWhole(body);
  return out;
}

}  // namespace halvo::device_sim
