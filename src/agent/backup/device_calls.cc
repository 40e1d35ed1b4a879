#include "agent/backup/device_calls.h"

#include "agent/backup/device_answer.h"
#include "common/format.h"

namespace halvo {

namespace {

class WatchedClient : public proxy::ClientWithResponsesInterface {
 public:
  WatchedClient(std::shared_ptr<proxy::ClientWithResponsesInterface> inner, DeviceState* state)
      : inner_(std::move(inner)), state_(state) {}

  Result<proxy::CompleteFolderBackupResponse> CompleteFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const proxy::CompleteFolderBackupParams& params,
      std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->CompleteFolderBackupWithResponse(ctx, clientID, params, std::move(editors)));
  }
  Result<proxy::DeleteFolderBackupResponse> DeleteFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const proxy::DeleteFolderBackupParams& params,
      std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->DeleteFolderBackupWithResponse(ctx, clientID, params, std::move(editors)));
  }
  Result<proxy::GetAllFolderBackupsResponse> GetAllFolderBackupsWithResponse(
      const Context& ctx, std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->GetAllFolderBackupsWithResponse(ctx, std::move(editors)));
  }
  Result<proxy::GetFolderBackupsByClientIDResponse> GetFolderBackupsByClientIDWithResponse(
      const Context& ctx, const std::string& clientID, const proxy::GetFolderBackupsByClientIDParams& params,
      std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->GetFolderBackupsByClientIDWithResponse(ctx, clientID, params, std::move(editors)));
  }
  Result<proxy::GetHeartbeatResponse> GetHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                               std::vector<proxy::RequestEditorFn> editors) override {
    return inner_->GetHeartbeatWithResponse(ctx, clientID, std::move(editors));
  }
  Result<proxy::RunFolderBackupResponse> RunFolderBackupWithBodyWithResponse(
      const Context& ctx, const std::string& clientID, const proxy::RunFolderBackupParams& params,
      const std::string& contentType, std::string body, std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->RunFolderBackupWithBodyWithResponse(ctx, clientID, params, contentType, std::move(body),
                                                                 std::move(editors)));
  }
  Result<proxy::RunFolderBackupResponse> RunFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const proxy::RunFolderBackupParams& params,
      const proxy::FolderBackup& body, std::vector<proxy::RequestEditorFn> editors) override {
    return tell(ctx, inner_->RunFolderBackupWithResponse(ctx, clientID, params, body, std::move(editors)));
  }
  Result<proxy::SendHeartbeatResponse> SendHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                                 std::vector<proxy::RequestEditorFn> editors) override {
    return inner_->SendHeartbeatWithResponse(ctx, clientID, std::move(editors));
  }

 private:
  template <typename Answer>
  Result<Answer> tell(const Context& ctx, Result<Answer> answer) {
    if (!answer) {
      if (!ctx.Done()) state_->Failed(answer.error().text());
    } else if (answer->StatusCode() >= 500) {
      state_->Failed(Sprintf("%s - %s", answer->Status(), DeviceAnswerText(answer->Body)));
    } else {
      state_->Answered();
    }
    return answer;
  }

  const std::shared_ptr<proxy::ClientWithResponsesInterface> inner_;
  DeviceState* const state_;
};

}  // namespace

std::shared_ptr<proxy::ClientWithResponsesInterface> WatchDeviceCalls(
    std::shared_ptr<proxy::ClientWithResponsesInterface> client, DeviceState* state) {
  if (!client || state == nullptr) return client;
  return std::make_shared<WatchedClient>(std::move(client), state);
}

}  // namespace halvo
