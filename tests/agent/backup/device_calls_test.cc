#include "agent/backup/device_calls.h"

#include <gtest/gtest.h>

#include "fakes/recording_server.h"

namespace halvo {
namespace {

using testing::CannedAnswer;
using testing::RecordedRequest;

TEST(DeviceCallsTest, EachCallTellsWhetherTheDeviceAnswers) {
  testing::RecordingServer device;
  int status = 200;
  device.SetRoute([&](const RecordedRequest&) -> std::optional<CannedAnswer> {
    return CannedAnswer{status, "application/json", R"({"message":"busy"})"};
  });
  auto client = proxy::NewClientWithResponses(device.URL() + "/v2/files");
  ASSERT_TRUE(client);
  DeviceState state;
  auto watched = WatchDeviceCalls(std::shared_ptr<proxy::ClientWithResponsesInterface>(std::move(*client)), &state);
  auto list = [&](const Context& ctx) {
    (void)watched->GetFolderBackupsByClientIDWithResponse(ctx, "c1", proxy::GetFolderBackupsByClientIDParams{});
  };

  struct Case {
    const char* name;
    int status;
    bool reachable;
    const char* lastError;
  };
  const Case kCases[] = {
      {"an answer", 200, true, ""},
      {"a server error", 503, false, "503 Service Unavailable - busy"},
      {"a refusal is an answer", 404, true, "503 Service Unavailable - busy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    list(Context::Background());
    auto s = state.Get();
    EXPECT_TRUE(s.known);
    EXPECT_EQ(s.reachable, c.reachable);
    EXPECT_EQ(s.lastError, c.lastError);
  }

  // A cancelled call says nothing; a call that cannot connect is a failure.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  list(cancelled);
  EXPECT_TRUE(state.Get().reachable);
  // The heartbeat tells the state itself.
  status = 503;
  (void)watched->SendHeartbeatWithResponse(Context::Background(), "c1");
  EXPECT_TRUE(state.Get().reachable);
  device.Stop();
  list(Context::Background());
  EXPECT_FALSE(state.Get().reachable);
  EXPECT_NE(state.Get().lastError.find("Couldn't connect"), std::string::npos) << state.Get().lastError;
}

}  // namespace
}  // namespace halvo
