// Every answer the agent reads from the device: the backup service's, the
// device-info service's and the message bus's typed answers, and the error
// text taken from any other answer. The first input byte picks the
// operation (its high bit: the body is gzip, decoded as the transport does,
// within the operation's answer limit), the second the status, the third
// the Content-Type; the rest is the body.
//
// Beyond not crashing: an answer that parses keeps its body and status, only
// the slot of its own status is filled, a decoded backup record encodes to a
// text that decodes to the same record, a destination from a transfer list
// never yields a ".." segment, and an answer that fails to decode fails with
// a short error text, however long the answer.
#include <cstdint>
#include <optional>
#include <string>

#include "agent/remote/remote_path.h"
#include "apiclient/answer_limits.h"
#include "apiclient/http.h"
#include "common/gzip.h"
#include "common/status_text.h"
#include "device/message_bus/client.h"
#include "device/orvane_drive/client.h"
#include "device/proxy/client.h"
#include "fuzz_support.h"
#include "records/folder_backup.h"

namespace {

using halvo::apiclient::HttpResponse;
using halvo::fuzz::Check;

constexpr int kStatuses[] = {200, 400, 404, 409, 500, 503, 507, 302};
constexpr const char* kContentTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain", ""};
// An error text quotes at most 512 bytes of outside data per quoted part.
constexpr size_t kLongestError = 4096;
constexpr uint8_t kCompressed = 0x80;

void CheckFolderBackup(const halvo::proxy::FolderBackup& b) {
  std::string text = halvo::proxy::EncodeFolderBackup(b);
  auto back = halvo::json::Decode<halvo::proxy::FolderBackup>(text);
  Check(back.has_value(), "an encoded device record decodes", text);
  Check(*back == b, "a device record survives encoding", text);
  if (!b.ClientFolderFileTransferList) return;
  for (const auto& [relative, destination] : *b.ClientFolderFileTransferList) {
    auto segments = halvo::remote::SplitRemotePath(std::string(destination));
    if (!segments) continue;
    for (const auto& s : *segments) {
      Check(s != ".." && s != "." && !s.empty() && s.find('/') == std::string::npos,
            "a destination splits into plain segments", destination);
    }
  }
}

// The server check's answer decodes its big maps without a JSON value of
// them; whatever the text, the outcome is that of the plain decoding.
void CheckAnswerDecodesAsWhole(const std::string& text) {
  namespace json = halvo::json;
  auto diverted = json::Decode<halvo::proxy::FolderBackupOK>(text);
  auto whole = json::DecodeWhole<halvo::proxy::FolderBackupOK>(text);
  Check(diverted.has_value() == whole.has_value(), "an answer decodes as through one JSON value", text);
  if (!whole) {
    Check(diverted.error().text() == whole.error().text(), "an answer fails as through one JSON value", text);
    return;
  }
  Check(diverted->Message == whole->Message && diverted->Data == whole->Data,
        "an answer decodes to the same record as through one JSON value", text);
}

// The slot of the answer's own status is filled exactly when it matched.
template <typename T>
void CheckSlot(const std::optional<T>& slot, int code, const HttpResponse& raw, bool json) {
  if (slot) Check(raw.statusCode == code && json, "only the matching slot is filled");
  if (raw.statusCode == code && json) Check(slot.has_value(), "the matching slot is filled");
}

template <typename Parsed, typename Parse>
std::optional<Parsed> ParseAndCheck(Parse parse, const HttpResponse& raw) {
  auto parsed = parse(raw);
  if (!parsed) {
    const std::string& text = parsed.error().text();
    Check(text.size() <= kLongestError, "a decoding error quotes the answer cut short", text.substr(0, 1024));
    return std::nullopt;
  }
  Check(parsed->Body == raw.body, "the answer keeps its body");
  Check(parsed->StatusCode() == raw.statusCode, "the answer keeps its status");
  return std::move(*parsed);
}

void Run(uint8_t op, const HttpResponse& raw, bool json) {
  namespace p = halvo::proxy;
  namespace o = halvo::orvane_drive;
  namespace m = halvo::message_bus;
  switch ((op & ~kCompressed) % 10) {
    case 0:
      if (auto r = ParseAndCheck<p::GetAllFolderBackupsResponse>(p::ParseGetAllFolderBackupsResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON500, 500, raw, json);
        if (r->JSON200 && r->JSON200->Data) {
          for (const auto& [client, backups] : *r->JSON200->Data) {
            for (const auto& b : backups) CheckFolderBackup(b);
          }
        }
      }
      break;
    case 1:
      if (auto r = ParseAndCheck<p::DeleteFolderBackupResponse>(p::ParseDeleteFolderBackupResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON404, 404, raw, json);
        CheckSlot(r->JSON500, 500, raw, json);
      }
      break;
    case 2:
      if (auto r = ParseAndCheck<p::GetFolderBackupsByClientIDResponse>(p::ParseGetFolderBackupsByClientIDResponse,
                                                                          raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON404, 404, raw, json);
        if (r->JSON200 && r->JSON200->Data) {
          for (const auto& b : *r->JSON200->Data) CheckFolderBackup(b);
        }
      }
      break;
    case 3:
      if (auto r = ParseAndCheck<p::RunFolderBackupResponse>(p::ParseRunFolderBackupResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON400, 400, raw, json);
        CheckSlot(r->JSON500, 500, raw, json);
        if (r->JSON200 && r->JSON200->Data) CheckFolderBackup(*r->JSON200->Data);
      }
      CheckAnswerDecodesAsWhole(raw.body);
      break;
    case 4:
      if (auto r = ParseAndCheck<p::CompleteFolderBackupResponse>(p::ParseCompleteFolderBackupResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON404, 404, raw, json);
        if (r->JSON200 && r->JSON200->Data) CheckFolderBackup(*r->JSON200->Data);
      }
      break;
    case 5:
      if (auto r = ParseAndCheck<p::GetHeartbeatResponse>(p::ParseGetHeartbeatResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON404, 404, raw, json);
        if (r->JSON200 && r->JSON200->Data && r->JSON200->Data->LastHeartbeat) {
          Check(halvo::json::IsRFC3339(*r->JSON200->Data->LastHeartbeat), "heartbeat times are RFC 3339");
        }
      }
      break;
    case 6:
      if (auto r = ParseAndCheck<p::SendHeartbeatResponse>(p::ParseSendHeartbeatResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
      }
      break;
    case 7:
      if (auto r = ParseAndCheck<o::GetDriveInfoResponse>(o::ParseGetDriveInfoResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON500, 500, raw, json);
      }
      break;
    case 8:
      if (auto r = ParseAndCheck<m::PublishEventResponse>(m::ParsePublishEventResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON400, 400, raw, json);
        CheckSlot(r->JSON404, 404, raw, json);
      }
      break;
    case 9:
      if (auto r = ParseAndCheck<m::RegisterEventTypesResponse>(m::ParseRegisterEventTypesResponse, raw)) {
        CheckSlot(r->JSON200, 200, raw, json);
        CheckSlot(r->JSON400, 400, raw, json);
        CheckSlot(r->JSON409, 409, raw, json);
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  uint8_t op = in.Byte();
  int status = kStatuses[in.Byte() % std::size(kStatuses)];
  const char* contentType = kContentTypes[in.Byte() % std::size(kContentTypes)];
  HttpResponse raw;
  raw.statusCode = status;
  raw.status = halvo::apiclient::StatusLine(status, halvo::StatusText(status));
  if (*contentType) raw.headers.emplace_back("Content-Type", contentType);
  raw.body = std::string(in.Rest());
  if (op & kCompressed) {
    // The folder table and the server check may take the largest answers.
    const int operation = (op & ~kCompressed) % 10;
    const bool large = operation == 0 || operation == 2 || operation == 3;
    const size_t limit = large ? halvo::apiclient::kMaxAnswerBytes : halvo::apiclient::kRecordAnswerBytes;
    auto decoded = halvo::GunzipBytes(raw.body, limit);
    if (!decoded) return 0;  // the call fails in the transport
    Check(decoded->size() <= limit, "a compressed answer stays within its limit");
    raw.body = std::move(*decoded);
  }
  bool json = std::string(contentType).find("json") != std::string::npos;
  Run(op, raw, json);
  // The text an error message quotes from an answer that is not 200.
  (void)halvo::DecodeJSON<halvo::BaseResponse>(raw.body);
  return 0;
}
