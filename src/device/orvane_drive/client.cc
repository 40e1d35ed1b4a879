/*
 * Builds, sends and decodes the GET calls to the device-info service. A request builder sets the
 * path and the answer limit, a Client method sends the result using base_, and for the drive info
 * the typed client passes the raw answer on to a parser. The health calls end at the raw answer.
 * Failures travel as Result values through these steps.
 */
#include "device/orvane_drive/client.h"

#include "apiclient/answer_limits.h"

namespace halvo::orvane_drive {

using apiclient::BuildRequest;
using apiclient::kRecordAnswerBytes;
using apiclient::LimitAnswer;

Result<HttpRequest> NewGetDriveInfoRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/"), kRecordAnswerBytes);
}
Result<HttpRequest> NewGetHealthlogsRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/health/logs"), kRecordAnswerBytes);
}
Result<HttpRequest> NewGetHealthPortsRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/health/ports"), kRecordAnswerBytes);
}
Result<HttpRequest> NewGetHealthServicesRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/health/services"), kRecordAnswerBytes);
}

Result<GetDriveInfoResponse> ParseGetDriveInfoResponse(HttpResponse raw) {
  GetDriveInfoResponse r;
  // Has to come before DecodeSlots, which works on r; raw is moved from here and must not be read
  // again.
  apiclient::TakeRawResponse(std::move(raw), r);
  // Pairs a status with the member that receives its body: 200 goes to JSON200, 500 to JSON500.
  // Both are optional, so callers check them before use.
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(500, r.JSON500)); !d) {
    return d.error();
  }
  return r;
}

Result<HttpResponse> Client::GetDriveInfo(const Context& ctx, std::vector<RequestEditorFn> editors) {
  // The builder's Result is handed to Send as it is, so a request that could not be built needs no
  // separate check here.
  return apiclient::Send(base_, ctx, NewGetDriveInfoRequest(base_.Server), editors);
}
Result<HttpResponse> Client::GetHealthPorts(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetHealthPortsRequest(base_.Server), editors);
}
Result<HttpResponse> Client::GetHealthServices(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetHealthServicesRequest(base_.Server), editors);
}
Result<HttpResponse> Client::GetHealthlogs(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetHealthlogsRequest(base_.Server), editors);
}

Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options) {
  auto base = apiclient::NewClientBase(server, options);
  // Returning here means no Client exists without a usable base; past this point base holds a
  // value and can be moved out.
  if (!base) return base.error();
  return std::make_shared<Client>(std::move(*base));
}

Result<GetDriveInfoResponse> ClientWithResponses::GetDriveInfoWithResponse(const Context& ctx,
                                                                           std::vector<RequestEditorFn> editors) {
  // ParseWith receives the outcome of the raw call and the parser as a function, which joins the
  // two halves of the typed call.
  return apiclient::ParseWith(client_->GetDriveInfo(ctx, std::move(editors)), ParseGetDriveInfoResponse);
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options) {
  auto client = NewClient(server, std::move(options));
  if (!client) return client.error();
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

}  // namespace halvo::orvane_drive
