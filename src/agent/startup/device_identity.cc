#include "agent/backup/paths.h"
#include "agent/startup/startup.h"
#include "common/logger.h"

namespace halvo {

std::string ServiceURL(const std::string& host, const std::string& port) { return "http://" + JoinHostPort(host, port); }

Result<std::string> IdentifyDevice(const Context& ctx, orvane_drive::OrvaneDriveService& service) {
  for (;;) {
    if (!ctx.SleepFor(std::chrono::seconds(1))) return ctx.Err();
    auto answer = service.GetDriveInfoWithResponse(ctx);
    if (!answer) {
      if (ctx.Done()) return ctx.Err();
      Log().Error("Could not get device info: %s", answer.error().text());
      continue;
    }
    if (answer->StatusCode() != 200) {
      Log().Error("Could not get device info: %s (%s)", answer->Body, answer->Status());
      continue;
    }
    if (!answer->JSON200 || !answer->JSON200->Hash || answer->JSON200->Hash->empty()) {
      Log().Error("Could not get device info: %s", "invalid response");
      continue;
    }
    return *answer->JSON200->Hash;
  }
}

}  // namespace halvo
