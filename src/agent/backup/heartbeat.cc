// The heartbeat: the device learns every 5 seconds that this client is alive.
#include "agent/backup/backup_service.h"
#include "common/format.h"
#include "common/logger.h"

namespace halvo {

Result<void> BackupService::PostHeartBeat(const Context& ctx) {
  auto answer = proxyClient->SendHeartbeatWithResponse(ctx, env_.settings.ClientID, {AuthEditor()});
  if (!answer) return answer.error();
  if (answer->StatusCode() == 200) return Ok();
  return Errorf("%s - %s", answer->Status(), DeviceAnswerText(answer->Body));
}

void BackupService::RunHeartbeat(const Context& ctx, std::chrono::milliseconds interval) {
  // Each beat follows the previous one's end by the interval; a beat has no
  // time limit of its own.
  while (ctx.SleepFor(interval)) {
    // The beat's rhythm suits the check for folders long behind.
    WarnLongBehind();
    auto r = PostHeartBeat(ctx);
    if (r) {
      deviceState_.Answered();
      continue;
    }
    if (ctx.Done()) return;
    Log().Error("Could not post heartbeat: %s", r.error().text());
    deviceState_.Failed(r.error().text());
  }
}

}  // namespace halvo
