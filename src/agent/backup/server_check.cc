// The two calls of a run to the device's backup service: the preparation
// beside the scan, and the server check that returns the transfer list.
#include "agent/backup/backup_run.h"
#include "agent/backup/device_answer.h"
#include "agent/events/catalogue.h"
#include "common/format.h"
#include "common/logger.h"

namespace halvo {

Result<void> BackupRun::prepare(const Context& ctx, bool prepareOnly, proxy::FolderBackup request) {
  proxy::RunFolderBackupParams params;
  params.PrepareOnly = prepareOnly;
  auto answer =
      env_.proxyClient->RunFolderBackupWithResponse(ctx, env_.settings.ClientID, params, request, {env_.authEditor});
  if (!answer) {
    std::string message = Sprintf("failed to run backup for folder %s at server side: %s", request.ClientFolderPath,
                                  answer.error().text());
    Log().Error("%s", message);
    publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}});
    return answer.error();
  }
  if (answer->StatusCode() == 200) {
    if (answer->JSON200 && answer->JSON200->Data && !answer->JSON200->Data->BackupFolderPath.empty()) return Ok();
    return Errorf("no backup path returned for client folder path %s", request.ClientFolderPath);
  }
  return Errorf("error when preparing backup: %s - %s", answer->Status(), DeviceAnswerText(answer->Body));
}

Result<proxy::FolderBackup> BackupRun::serverCheck(const Context& ctx, FileSizeMap& fileSizes, FileHashMap fileHashes,
                                                   proxy::FolderBackup request) {
  const std::shared_ptr<PropertyMap>& eventProperties = in_.props;
  eventProperties->Store(PropertyTypeStage.Name, FolderBackupSessionStage::kServerCheck);
  eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(fileSizes.size()));
  publish(ctx, EventTypeRunBackupProgress);

  proxy::RunFolderBackupParams params;
  params.PrepareOnly = false;
  // The body is the request record as RunFolderBackup encodes it. Once it is
  // made the hashes are of no more use, and they go before the answer comes:
  // for a million files its transfer list is as big as they are.
  request.ClientFolderFileSizes = std::move(fileSizes);
  request.ClientFolderFileHashes = std::move(fileHashes);
  std::string body = proxy::EncodeFolderBackup(request);
  fileSizes = std::move(*request.ClientFolderFileSizes);
  request.ClientFolderFileSizes.reset();
  request.ClientFolderFileHashes.reset();
  auto answer = env_.proxyClient->RunFolderBackupWithBodyWithResponse(
      ctx, env_.settings.ClientID, params, "application/json", std::move(body), {env_.authEditor});
  if (!answer) {
    return Errorf("failed to run backup for folder %s at server side: %s", request.ClientFolderPath,
                  answer.error().text());
  }
  if (answer->StatusCode() != 200) {
    return Errorf("%s - %s", answer->Status(), DeviceAnswerText(answer->Body));
  }
  if (!answer->JSON200 || !answer->JSON200->Data) {
    return Error("invalid response from device side - either JSON200 or JSON200.Data is nil - must be a bug.");
  }
  proxy::FolderBackup data = std::move(*answer->JSON200->Data);
  if (data.BackupFolderPath.empty()) {
    return Errorf("no backup path returned for client folder path %s", request.ClientFolderPath);
  }
  bool hasList = data.ClientFolderFileTransferList && !data.ClientFolderFileTransferList->empty();
  if (hasList && (!data.TransferPort || data.TransferPort->empty())) {
    return Errorf("no transfer port returned for client folder path %s", request.ClientFolderPath);
  }
  if (env_.transferPortSeen) env_.transferPortSeen(data.TransferPort);
  eventProperties->Store(PropertyTypeBackupFolderPath.Name, data.BackupFolderPath);
  if (data.BackupFolderSize) eventProperties->Store(PropertyTypeBackupFolderSize.Name, std::to_string(*data.BackupFolderSize));
  if (data.BackupFolderCount) eventProperties->Store(PropertyTypeBackupFolderCount.Name, std::to_string(*data.BackupFolderCount));
  return data;
}

}  // namespace halvo
