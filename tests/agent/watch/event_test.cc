/*
 * Pins the exact text EventText gives for an event: operation names in a fixed order joined by a
 * bar, padding, then the path in quotes with special bytes escaped.
 */
#include "agent/watch/event.h"

#include <gtest/gtest.h>

namespace halvo::watch {
namespace {

TEST(EventTextTest, OperationsPaddedThenQuotedPath) {
  struct Case {
    const char* name;
    Event event;
    const char* want;
  };
  // The path's quote starts after a 13-character column and one space: CREATE (6) is followed by 8
  // spaces, REMOVE|RENAME (13) by 1. A longer list is not cut and still gets one space.
  const Case kCases[] = {
      {"one operation", {"/x/c", kCreate}, "CREATE        \"/x/c\""},
      {"names in fixed order", {"/x/c", kWrite | kCreate}, "CREATE|WRITE  \"/x/c\""},
      {"all, longer than the column", {"/p", kChmod | kRename | kWrite | kRemove | kCreate},
       "CREATE|REMOVE|WRITE|RENAME|CHMOD \"/p\""},
      {"exactly the column", {"/p", kRemove | kRename}, "REMOVE|RENAME \"/p\""},
      {"none", {"/p", 0}, "[no events]   \"/p\""},
      {"quote and backslash", {"/a\"b\\c", kChmod}, "CHMOD         \"/a\\\"b\\\\c\""},
      {"control characters", {"a\nb\tc\x01\x7f", kRename}, "RENAME        \"a\\nb\\tc\\x01\\x7f\""},
      {"printable UTF-8 kept", {"/caf\xc3\xa9/\xe6\x97\xa5", kCreate}, "CREATE        \"/caf\xc3\xa9/\xe6\x97\xa5\""},
      {"invalid UTF-8 as bytes", {"/\xff\xc3", kCreate}, "CREATE        \"/\\xff\\xc3\""},
      {"C1 control as code point", {"/\xc2\x85", kCreate}, "CREATE        \"/\\u0085\""},
      {"empty path", {"", kWrite}, "WRITE         \"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventText(c.event), c.want);
  }
}

}  // namespace
}  // namespace halvo::watch
