/*
 * Works out the device path for a folder backup and checks the client ID that becomes one level of
 * it. All inputs are split into elements first, and both the comparison and the joining work on
 * those elements, not on raw text.
 */
#include "backup_folder_path.h"

#include <algorithm>

#include "device_path.h"
#include "wire_json.h"

namespace halvo::device_sim {

Result<void> CheckClientId(std::string_view clientId) {
  if (clientId.empty()) return Fail("client id is empty");
  if (!IsValidUtf8(clientId)) return Fail("invalid client id: not UTF-8");
  auto elements = SplitDevicePath(clientId);
  if (!elements) return elements.error().Wrap("invalid client id");
  // Comparing with the input also refuses an ID that splits to one element spelled differently
  // from what was sent.
  if (elements->size() != 1 || (*elements)[0] != clientId) return Fail("invalid client id: must be one path element");
  return Ok();
}

Result<std::string> BackupFolderPathFor(std::string_view requested, std::string_view clientId,
                                        std::string_view clientFolderPath, std::string_view answeredBefore) {
  auto destination = SplitDevicePath(requested);
  if (!destination) return destination.error().Wrap("invalid backup_folder_path");
  auto id = CheckClientId(clientId);
  if (!id) return id.error();
  if (clientFolderPath.empty()) return Fail("client_folder_path is required");
  auto folder = SplitDevicePath(clientFolderPath);
  if (!folder) return folder.error().Wrap("invalid client_folder_path");

  std::string destinationPath = JoinDevicePath(*destination);
  // Compares the rejoined form, and comes before the suffix test, so a path answered earlier is
  // kept whatever it ends in.
  if (!answeredBefore.empty() && destinationPath == answeredBefore) return destinationPath;

  std::vector<std::string> suffix{std::string(clientId)};
  suffix.insert(suffix.end(), folder->begin(), folder->end());
  // For c1 and /Users/u/Docs the suffix has four elements. "/Backup" has one, so the suffix is
  // appended; "/Backup/c1/Users/u/Docs" has five and its last four match, so it stays. The size
  // test must come first, since otherwise end() minus the suffix length would point before the
  // beginning.
  bool alreadyBelow = destination->size() >= suffix.size() &&
                      std::equal(suffix.begin(), suffix.end(), destination->end() - static_cast<long>(suffix.size()));
  if (alreadyBelow) return destinationPath;
  destination->insert(destination->end(), suffix.begin(), suffix.end());
  return JoinDevicePath(*destination);
}

}  // namespace halvo::device_sim
