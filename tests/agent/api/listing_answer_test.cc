// The listing's answer text: the kept text serves only a listing equal to
// the one it was made of, in the same form.
#include "agent/api/listing_answer.h"

#include <gtest/gtest.h>

#include "agent/api/request_context.h"
#include "records/folder_listing.h"

namespace halvo::api {
namespace {

std::string Fresh(const std::vector<FolderBackup>& list, bool pretty) {
  return RequestContext::JSONBody(FolderBackupsOK{list, std::nullopt}, pretty);
}

FolderBackup Record(const std::string& path) {
  FolderBackup b;
  b.ClientFolderPath = path;
  b.BackupFolderPath = "/dev" + path;
  b.ClientFolderCount = 3;
  b.InProgress = false;
  return b;
}

TEST(ListingAnswerTest, AnyChangedFieldOrFormGivesTheTextOfTheNewListing) {
  const std::vector<FolderBackup> base{Record("/a"), Record("/b")};
  struct Case {
    const char* name;
    std::function<void(std::vector<FolderBackup>&)> change;
  };
  const Case kCases[] = {
      {"a count", [](auto& l) { l[1].ClientFolderCount = 4; }},
      {"a count appearing", [](auto& l) { l[0].BackupFolderCount = 0; }},
      {"a session beginning", [](auto& l) { l[0].Session = FolderBackupSession{7, 1.5f, {}, {}}; }},
      {"its remaining count", [](auto& l) { l[0].Session = FolderBackupSession{6, 1.5f, {}, {}}; }},
      {"a path", [](auto& l) { l[1].ClientFolderPath = "/c"; }},
      {"the order", [](auto& l) { std::swap(l[0], l[1]); }},
      {"a record gone", [](auto& l) { l.pop_back(); }},
      {"none left", [](auto& l) { l.clear(); }},
  };
  ListingAnswer answer;
  ASSERT_EQ(answer.Text(base, false), Fresh(base, false));
  EXPECT_EQ(answer.Text(base, false), Fresh(base, false)) << "the same listing again";
  EXPECT_EQ(answer.Text(base, true), Fresh(base, true)) << "pretty";
  EXPECT_NE(Fresh(base, true), Fresh(base, false));
  std::vector<FolderBackup> list = base;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.change(list);
    EXPECT_EQ(answer.Text(list, false), Fresh(list, false));
    EXPECT_EQ(answer.Text(list, false), Fresh(list, false));
  }
  EXPECT_EQ(answer.Text(base, false), Fresh(base, false)) << "back to the first";
}

// The kept texts of shared records are put together into the answer: the
// result must be the text of the whole listing, whichever records are new,
// wherever they moved, and whatever the other form kept meanwhile.
TEST(ListingAnswerTest, SharedListingsGiveTheTextOfTheWholeListing) {
  FolderBackup notUTF8 = Record("/n\xff");  // written as U+FFFD
  notUTF8.Session = FolderBackupSession{3, 2.5f, FolderBackupSessionStage::kTransfer, 100, 2, 400};
  auto first = ShareUnchanged({Record("/a"), Record("/b"), notUTF8}, nullptr);
  auto text = [](const std::shared_ptr<const FolderListing>& l, bool pretty) { return Fresh(Records(*l), pretty); };
  ListingAnswer answer;
  ASSERT_EQ(answer.Text(first, false), text(first, false));
  ASSERT_EQ(answer.Text(first, false), text(first, false)) << "the same listing again";

  struct Case {
    const char* name;
    std::function<std::shared_ptr<const FolderListing>(const std::shared_ptr<const FolderListing>&)> next;
  };
  const Case kCases[] = {
      {"the first record new",
       [](const auto& l) {
         auto records = Records(*l);
         records[0].ClientFolderCount = 9;
         return ShareUnchanged(records, l);
       }},
      {"the last record new",
       [](const auto& l) {
         auto records = Records(*l);
         records.back().Session->RemainingSize = 50;
         return ShareUnchanged(records, l);
       }},
      {"shared records moved",
       [](const auto& l) {
         auto folders = l->folders;
         std::swap(folders[0], folders[2]);
         return ShareUnchanged(folders, l);
       }},
      {"a record more",
       [](const auto& l) {
         auto folders = l->folders;
         folders.push_back(NewListedFolder(Record("/c")));
         return ShareUnchanged(folders, l);
       }},
      {"a record fewer",
       [](const auto& l) {
         auto folders = l->folders;
         folders.erase(folders.begin());
         return ShareUnchanged(folders, l);
       }},
  };
  auto listing = first;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    listing = c.next(listing);
    EXPECT_EQ(answer.Text(listing, false), text(listing, false));
    EXPECT_EQ(answer.Text(listing, true), text(listing, true));
    EXPECT_EQ(answer.Text(listing, false), text(listing, false)) << "after the pretty one";
  }
  EXPECT_EQ(answer.Text(first, false), text(first, false)) << "back to the first";
}

}  // namespace
}  // namespace halvo::api
