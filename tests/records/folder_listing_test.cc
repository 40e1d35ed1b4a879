// Listings share the records that did not change, and are the same listing
// when none did: what keeps texts by serial relies on both, and on a
// changed record never keeping its old object.
#include "records/folder_listing.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

FolderBackup Record(const std::string& path, int64_t count) {
  FolderBackup b;
  b.ClientFolderPath = path;
  b.BackupFolderPath = "/dev" + path;
  b.ClientFolderCount = count;
  return b;
}

TEST(FolderListingTest, EqualRecordsAtTheirPlacesAreSharedAndAnyDifferenceMakesANewListing) {
  auto first = ShareUnchanged({Record("/a", 1), Record("/b", 2)}, nullptr);
  ASSERT_EQ(first->folders.size(), 2u);
  EXPECT_NE(first->folders[0]->serial, first->folders[1]->serial);
  EXPECT_EQ(ShareUnchanged({Record("/a", 1), Record("/b", 2)}, first), first) << "all equal: the same listing";

  struct Case {
    const char* name;
    std::vector<FolderBackup> records;
    std::vector<bool> shared;  // by place: the record of `first` at that place
  };
  const Case kCases[] = {
      {"one figure", {Record("/a", 1), Record("/b", 3)}, {true, false}},
      {"one record more", {Record("/a", 1), Record("/b", 2), Record("/c", 0)}, {true, true, false}},
      {"one record fewer", {Record("/a", 1)}, {true}},
      {"swapped", {Record("/b", 2), Record("/a", 1)}, {false, false}},
      {"none", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto next = ShareUnchanged(c.records, first);
    ASSERT_NE(next, first);
    EXPECT_NE(next->serial, first->serial);
    ASSERT_EQ(next->folders.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(next->folders[i]->record, c.records[i]);
      const bool before = i < first->folders.size();
      EXPECT_EQ(before && next->folders[i] == first->folders[i], c.shared[i]) << "place " << i;
      if (before && !c.shared[i]) {
        EXPECT_NE(next->folders[i]->serial, first->folders[i]->serial);
      }
    }
    EXPECT_EQ(Records(*next), c.records);
  }
}

}  // namespace
}  // namespace halvo
