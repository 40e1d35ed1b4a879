/*
 * Runs a table of modify, close and forget steps through a WriteThrottle and compares each
 * returned decision with the expected one, then checks the size of its table of files. The
 * throttle reads no clock in OnModify: the caller passes the time, so the tests replay seconds of
 * writing without sleeping. State is kept per path from step to step, which makes the order of the
 * steps part of what is tested.
 */
#include "agent/watch/write_throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvo::watch {
namespace {

using namespace std::chrono_literals;
using Clock = WriteThrottle::Clock;

struct Step {
  enum Kind { kModify, kClose, kForget } kind;
  const char* path;
  Clock::duration at;  // since the start
  bool wantWrite;
};

// With a 1s interval, the long write reports at 0ms, holds back 500ms, reports at 1000ms (exactly
// one interval later counts), holds back 1500ms and reports at 2100ms. The close at 2200ms then
// has nothing left to report.
TEST(WriteThrottleTest, OneWritePerIntervalAndOneForTheUnreportedRest) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"single write then close: one Write",
       {{Step::kModify, "f", 0ms, true}, {Step::kClose, "f", 1ms, false}}},
      {"burst then close: first and closing Write",
       {{Step::kModify, "f", 0ms, true}, {Step::kModify, "f", 10ms, false}, {Step::kModify, "f", 900ms, false},
        {Step::kClose, "f", 950ms, true}}},
      {"long write: a Write every interval",
       {{Step::kModify, "f", 0ms, true}, {Step::kModify, "f", 500ms, false}, {Step::kModify, "f", 1000ms, true},
        {Step::kModify, "f", 1500ms, false}, {Step::kModify, "f", 2100ms, true}, {Step::kClose, "f", 2200ms, false}}},
      {"close without modification: nothing", {{Step::kClose, "f", 0ms, false}}},
      {"after a close the next write is reported",
       {{Step::kModify, "f", 0ms, true}, {Step::kClose, "f", 1ms, false}, {Step::kModify, "f", 2ms, true}}},
      {"files are independent",
       {{Step::kModify, "f", 0ms, true}, {Step::kModify, "g", 1ms, true}, {Step::kModify, "f", 2ms, false},
        {Step::kClose, "g", 3ms, false}, {Step::kClose, "f", 4ms, true}}},
      {"a removed file starts over",
       {{Step::kModify, "f", 0ms, true}, {Step::kModify, "f", 1ms, false}, {Step::kForget, "f", 2ms, false},
        {Step::kClose, "f", 3ms, false}, {Step::kModify, "f", 4ms, true}}},
  };
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteThrottle throttle(1s);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // Forget returns nothing, so a kForget step leaves this false and its wantWrite has to be
      // false.
      bool got = false;
      if (s.kind == Step::kModify) got = throttle.OnModify(s.path, t0 + s.at);
      if (s.kind == Step::kClose) got = throttle.OnCloseWrite(s.path);
      if (s.kind == Step::kForget) throttle.Forget(s.path);
      EXPECT_EQ(got, s.wantWrite);
    }
  }
}

TEST(WriteThrottleTest, TableOfFilesHeldOpenStaysBounded) {
  WriteThrottle throttle(1s);
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < WriteThrottle::kMaxTracked; ++i) ASSERT_TRUE(throttle.OnModify(fmt::format("f{}", i), t0));
  EXPECT_EQ(throttle.tracked(), WriteThrottle::kMaxTracked);
  // The table is full and its entries are 2s old against an interval of 1s. One more file is still
  // reported, and afterwards it is the sole entry.
  EXPECT_TRUE(throttle.OnModify("late", t0 + 2s));
  EXPECT_EQ(throttle.tracked(), 1u);
}

}  // namespace
}  // namespace halvo::watch
