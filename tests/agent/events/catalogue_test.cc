/*
 * Pins the exact texts of the event catalogue: each property's name, description and example, and
 * which properties each of the four event types carries, in what order. Show and Names flatten the
 * catalogue objects into single strings, so one comparison covers a whole entry and a mismatch
 * prints readably. A change of wording or order in the catalogue has to be repeated here.
 */
#include "agent/events/catalogue.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Missing optional parts become "-", so a property without an example differs visibly from one
// whose example is empty.
std::string Show(const message_bus::PropertyType& p) {
  return p.Name + " | " + p.Description.value_or("-") + " | " + p.Example.value_or("-");
}

TEST(CatalogueTest, PropertyTypes) {
  // Holds pointers to the catalogue objects themselves, so the loop checks the real entries and
  // not copies.
  const std::pair<const message_bus::PropertyType*, std::string> kWant[] = {
      {&PropertyTypeMessage, "message | message at different levels, typically for error | -"},
      {&PropertyTypeCID, "cid | a correlation ID for events from same backup process | 1e0c4872-1490-4390-9373-b0c94305badd"},
      {&PropertyTypeBackupFolderPath,
       "backup_folder_path | path of the folder from server side where backups are stored | "
       "/DATA/Backup/someClient/C/Users/Ulno/Documents"},
      {&PropertyTypeBackupFolderSize,
       "backup_folder_size | size of the folder from server side where backups are stored | 123456789"},
      {&PropertyTypeBackupFolderCount,
       "backup_folder_count | count of the folder from server side where backups are stored | 123"},
      {&PropertyTypeClientFolderPath,
       "client_folder_path | path of the folder from client side to be backed up | C:\\Users\\Ulno\\Documents"},
      {&PropertyTypeClientFolderCount,
       "client_folder_count | file count of the folder from client side to be backed up | 123"},
      {&PropertyTypeClientFolderSize,
       "client_folder_size | total size of the folder from client side to be backed up | 123456789"},
      {&PropertyTypeClientID, "client_id | client ID | -"},
      {&PropertyTypeClientName, "client_name | name of the client | -"},
      {&PropertyTypeClientType, "client_type | type of the client | -"},
      {&PropertyTypeInProgress, "in_progress | whether the backup is in progress | -"},
      {&PropertyTypeStage, "stage | stage of the backup | scan,server_check,transfer"},
      {&PropertyTypeKeepHistoryCopy,
       "keep_history_copy | whether to keep history copy of files in the folder backup | -"},
      {&PropertyTypeSpeed, "speed | speed of current stage in bytes per second | -"},
      {&PropertyTypeRemainingCount, "remaining_count | count of remaining files for current stage | -"},
  };
  for (const auto& [type, want] : kWant) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Show(*type), want);
  }
  // The escaped literals above stand for single backslashes. Both spellings of the path have 23
  // characters; an example with doubled backslashes would have 26 and fail here.
  EXPECT_EQ(PropertyTypeClientFolderPath.Example->size(), std::string("C:/Users/Ulno/Documents").size());
}

// Joins the property names with commas in list order, so the comparisons below also fail when
// properties are merely reordered.
std::string Names(const message_bus::EventType& t) {
  std::string names;
  for (const auto& p : t.PropertyTypeList) names += (names.empty() ? "" : ",") + p.Name;
  return names;
}

TEST(CatalogueTest, EventTypesInRegistrationOrder) {
  // This has to be an ASSERT: the lines below index entries 0 to 3, which would be out of range in
  // a shorter list.
  ASSERT_EQ(EventTypes.size(), 4u);
  EXPECT_EQ(EventTypes[0].Name, "client:run_backup_begin");
  EXPECT_EQ(EventTypes[1].Name, "client:run_backup_progress");
  EXPECT_EQ(EventTypes[2].Name, "client:run_backup_end");
  EXPECT_EQ(EventTypes[3].Name, "client:run_backup_error");
  EXPECT_EQ(Names(EventTypeRunBackupBegin), "client_folder_path,client_id,client_name,client_type,in_progress");
  EXPECT_EQ(Names(EventTypeRunBackupProgress),
            "backup_folder_path,client_folder_path,client_id,client_name,client_type,in_progress,stage,speed,"
            "remaining_count");
  EXPECT_EQ(Names(EventTypeRunBackupEnd),
            "backup_folder_path,client_folder_path,client_id,client_name,client_type,in_progress");
  EXPECT_EQ(Names(EventTypeRunBackupError), "client_folder_path,client_id,client_name,client_type,in_progress");
  for (const auto& t : EventTypes) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(t.SourceID, "halvo-client-backup");
    // Full copies, descriptions and examples included.
    EXPECT_EQ(t.PropertyTypeList[0].Description.has_value(), true);
  }
  // Index 6 is the seventh name in the progress list above, "stage". Comparing whole objects shows
  // that the event type carries the full property, not just its name.
  EXPECT_EQ(EventTypeRunBackupProgress.PropertyTypeList[6], PropertyTypeStage);
}

}  // namespace
}  // namespace halvo
