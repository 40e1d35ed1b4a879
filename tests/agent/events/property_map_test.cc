/*
 * Checks PropertyMap::Decrement, which lowers a count stored as text. One test goes through the
 * starting values it can meet, the other lets several threads count down while a reader watches.
 * Reading, subtracting and storing must be one atomic step, or the total would be off or the
 * reader would see a higher value after a lower one.
 */
#include "agent/events/property_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

TEST(PropertyMapTest, DecrementLowersTheCountAndTakesAnythingElseAsZero) {
  struct Case {
    const char* name;
    std::optional<PropertyValue> before;
    std::string after;
  };
  const Case cases[] = {
      {"count", PropertyValue(std::string("7")), "6"},
      {"last one", PropertyValue(std::string("1")), "0"},
      {"missing", std::nullopt, "-1"},
      {"not a number", PropertyValue(std::string("x")), "-1"},
      {"a stage", PropertyValue(FolderBackupSessionStage::kScan), "-1"},
  };
  for (const auto& c : cases) {
    PropertyMap map;
    if (c.before) map.Store("remaining_count", *c.before);
    map.Decrement("remaining_count");
    auto value = map.Load("remaining_count");
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(PropertyText(*value), c.after) << c.name;
  }
}

// Workers of a run count down at once while the status listing reads: the
// count ends exact and a reader never sees it go up.
TEST(PropertyMapTest, ConcurrentDecrementsNeverStoreACountOutOfOrder) {
  constexpr int kWorkers = 4;
  constexpr int kEach = 2000;
  PropertyMap map;
  map.Store("remaining_count", std::to_string(kWorkers * kEach));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    long last = kWorkers * kEach;
    while (!done.load()) {
      // The key is stored before the reader starts, so Load has a value to dereference.
      long now = std::stol(PropertyText(*map.Load("remaining_count")));
      EXPECT_LE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) map.Decrement("remaining_count");
    });
  }
  for (auto& t : workers) t.join();
  // Set only after all workers are joined, so the reader keeps watching during the whole countdown
  // from 8000 to 0.
  done.store(true);
  reader.join();
  EXPECT_EQ(PropertyText(*map.Load("remaining_count")), "0");
}

}  // namespace
}  // namespace halvo
