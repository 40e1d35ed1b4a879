/*
 * Builds the lookup that finds a client folder's path on the device: every call sends a fresh
 * request, and any failure comes back as an error, never as an empty path.
 */
#include "agent/startup/copy_jobs_adapter.h"

#include "agent/backup/backup_service.h"
#include "common/format.h"

namespace halvo {

copy::DevicePathLookup DeviceRecordPath(std::shared_ptr<proxy::ClientWithResponsesInterface> device,
                                        std::string clientID, apiclient::RequestEditorFn auth) {
  return [device = std::move(device), clientID = std::move(clientID), auth = std::move(auth)](
             const Context& ctx, const std::string& folder) -> Result<std::string> {
    proxy::GetFolderBackupsByClientIDParams params;
    params.ClientFolderPath = folder;
    auto answer = device->GetFolderBackupsByClientIDWithResponse(ctx, clientID, params, {auth});
    if (!answer) return answer.error().Wrap("get the device's record of folder " + folder);
    if (answer->StatusCode() == 404) {
      return Errorf("the device has no backup of folder %s yet: it is made at the first backup run", folder);
    }
    if (answer->StatusCode() != 200) {
      return Errorf("get the device's record of folder %s: %s - %s", folder, answer->Status(),
                    DeviceAnswerText(answer->Body));
    }
    // A 200 alone proves nothing: the data may be absent or list other folders. Asked for "/a"
    // with only "/a/b" listed, the loop matches nothing and the error below is returned, the same
    // as for a 404.
    if (answer->JSON200 && answer->JSON200->Data) {
      for (const auto& record : *answer->JSON200->Data) {
        // A record without a path counts as none.
        if (record.ClientFolderPath == folder && !record.BackupFolderPath.empty()) return record.BackupFolderPath;
      }
    }
    return Errorf("the device has no backup of folder %s yet: it is made at the first backup run", folder);
  };
}

}  // namespace halvo
