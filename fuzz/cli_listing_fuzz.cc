// The agent's answer to `backups list` as the CLI reads and prints it: the
// typed answer of GET /backup, the error text of a failed answer, and the
// listing through the tab writer. The first two input bytes move "now"
// around a fixed day (relative times, dates far off); the rest is the body.
//
// Beyond not crashing: a decoded listing encodes to JSON that decodes to the
// same records, and the printed listing has one block per folder backup.
#include <chrono>
#include <cstdint>
#include <string>

#include "apiclient/http.h"
#include "cli/cmd/answer.h"
#include "cli/cmd/listing.h"
#include "cli/codegen/client.h"
#include "cli/tabwriter.h"
#include "fuzz_support.h"
#include "records/folder_backup.h"

namespace {

using halvo::fuzz::Check;

class StringWriter : public halvo::Writer {
 public:
  halvo::Result<void> Write(std::string_view data) override {
    text.append(data);
    return halvo::Ok();
  }
  std::string text;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void CheckListing(const std::vector<halvo::FolderBackup>& backups, std::chrono::system_clock::time_point now) {
  StringWriter out;
  halvo::cli::TabWriter writer(out, halvo::cli::kListingSettings);
  Check(writer.Write(halvo::cli::ListingText(backups, now)).has_value(), "the listing writes");
  Check(writer.Flush().has_value(), "the listing flushes");
  // Every block has this label once; a path holding it can only add more.
  Check(Count(out.text, "Original Folder: ") >= backups.size(), "one block per folder backup", out.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  int shift = static_cast<int16_t>(in.Byte() << 8 | in.Byte());
  // 2024-06-01T00:00:00Z, moved by up to about 90 years either way.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1717200000)) +
             std::chrono::hours(24) * shift;
  std::string body(in.Rest());

  (void)halvo::cli::FailedAnswer("500 Internal Server Error", body);

  halvo::apiclient::HttpResponse raw;
  raw.statusCode = 200;
  raw.status = "200 OK";
  raw.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  raw.body = body;
  auto answer = halvo::codegen::ParseGetBackupsResponse(std::move(raw));
  if (answer && answer->JSON200 && answer->JSON200->Data) {
    const auto& backups = *answer->JSON200->Data;
    std::string encoded = halvo::EncodeJSON(*answer->JSON200);
    auto back = halvo::DecodeJSON<halvo::FolderBackupsOK>(encoded);
    Check(back.has_value(), "an encoded listing decodes", encoded);
    Check(back->Data == answer->JSON200->Data && back->Message == answer->JSON200->Message,
          "a listing survives encoding", encoded);
    CheckListing(backups, now);
  }
  (void)halvo::DecodeJSON<halvo::FolderBackupsOK>(body);
  return 0;
}
