#include "agent/backup/paths.h"
#include "agent/startup/startup.h"
#include "common/bounded_text.h"
#include "common/logger.h"

namespace halvo {

namespace {

// The hash keys the configuration and goes into log lines and requests: a
// device's identity is short, and one longer than this is no answer.
constexpr size_t kMaxDeviceHashBytes = 256;

constexpr auto kDeviceInfoAttemptLimit = std::chrono::seconds(10);

bool ValidDeviceHash(const std::optional<std::string>& hash) {
  return hash && !hash->empty() && hash->size() <= kMaxDeviceHashBytes;
}

}  // namespace

std::string ServiceURL(const std::string& host, const std::string& port) { return "http://" + JoinHostPort(host, port); }

Result<std::string> IdentifyDevice(const Context& ctx, orvane_drive::OrvaneDriveService& service) {
  for (;;) {
    if (!ctx.SleepFor(std::chrono::seconds(1))) return ctx.Err();
    // A device that takes the connection and never answers would hold the
    // start for good: each try has its limit and is logged like any other.
    Context attempt = ctx.WithTimeout(kDeviceInfoAttemptLimit);
    auto answer = service.GetDriveInfoWithResponse(attempt);
    attempt.Cancel();
    if (!answer) {
      if (ctx.Done()) return ctx.Err();
      Log().Error("Could not get device info: %s", answer.error().text());
      continue;
    }
    if (answer->StatusCode() != 200) {
      Log().Error("Could not get device info: %s (%s)", BoundedText(answer->Body), answer->Status());
      continue;
    }
    if (!answer->JSON200 || !ValidDeviceHash(answer->JSON200->Hash)) {
      Log().Error("Could not get device info: %s", "invalid response");
      continue;
    }
    return *answer->JSON200->Hash;
  }
}

}  // namespace halvo
