#include "agent/backup/device_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace halvo {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(DeviceStateTest, SinceMovesOnlyWhenReachabilityChangesAndRecoveryIsToldOnce) {
  std::atomic<int64_t> nowS{1000};
  DeviceState state([&] { return system_clock::time_point(seconds(nowS.load())); });
  int recovered = 0;
  state.OnRecovered([&] { ++recovered; });

  EXPECT_FALSE(state.Get().known);
  EXPECT_TRUE(state.Get().reachable);

  state.Answered();
  EXPECT_EQ(state.Get().since, system_clock::time_point(seconds(1000)));
  nowS = 1005;
  state.Answered();
  EXPECT_EQ(state.Get().since, system_clock::time_point(seconds(1000)));
  EXPECT_EQ(recovered, 0);

  nowS = 1010;
  state.Failed("connection refused");
  nowS = 1015;
  state.Failed("503 Service Unavailable");
  auto down = state.Get();
  EXPECT_FALSE(down.reachable);
  EXPECT_EQ(down.since, system_clock::time_point(seconds(1010)));
  EXPECT_EQ(down.lastError, "503 Service Unavailable");
  EXPECT_EQ(down.lastErrorAt, system_clock::time_point(seconds(1015)));

  nowS = 1020;
  state.Answered();
  state.Answered();
  auto up = state.Get();
  EXPECT_TRUE(up.reachable);
  EXPECT_EQ(up.since, system_clock::time_point(seconds(1020)));
  EXPECT_EQ(up.lastError, "503 Service Unavailable");  // kept for a person to read
  EXPECT_EQ(recovered, 1);
}

TEST(DeviceStateTest, AFirstFailureAtStartIsNoRecoveryLater) {
  DeviceState state;
  int recovered = 0;
  state.OnRecovered([&] { ++recovered; });
  state.Failed("timeout");
  state.Answered();
  EXPECT_EQ(recovered, 1);
}

}  // namespace
}  // namespace halvo
