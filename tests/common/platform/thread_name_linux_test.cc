#include "common/platform/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace halvo::platform {
namespace {

std::string NameOf(const char* given) {
  std::string seen;
  std::thread([&] {
    SetThreadName(given);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

TEST(ThreadNameTest, NamesTheCallingThreadCuttingLongNames) {
  EXPECT_EQ(NameOf("run-upload"), "run-upload");
  // The system refuses names past 15 bytes; the thread still gets a name.
  EXPECT_EQ(NameOf("halvo-scan-worker-pool"), "halvo-scan-work");
}

}  // namespace
}  // namespace halvo::platform
