// The listing's answer text: the kept text serves only a listing equal to
// the one it was made of, in the same form.
#include "agent/api/listing_answer.h"

#include <gtest/gtest.h>

#include "agent/api/request_context.h"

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

}  // namespace
}  // namespace halvo::api
