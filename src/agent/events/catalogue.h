// The catalogue of backup events: sixteen property types and four event
// types, all under the source ID "halvo-client-backup". Every Part of the
// agent that reads or writes an event property uses the Name of these
// constants.
//
// The constants are inline variables: they are initialized before any
// namespace-scope variable of a file that includes this header, so they may
// be read from other static initializers. Read-only; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "device/message_bus/records.h"

namespace halvo {

// Declared ahead of the event types because each of them copies it while being initialized, and
// that follows the order of declaration. PublishEventWrapper passes the same constant, so events
// are published under the source they were registered with.
inline const std::string EventSourceID = "halvo-client-backup";

// "scan,server_check,transfer": the stage names in stage order.
std::string StageNamesExample();

// Takes the name first, although PropertyType is filled in the order description, example, name.
// The arguments are all texts, so a swapped pair would still compile. Without an example the field
// stays nullopt.
inline message_bus::PropertyType MakePropertyType(std::string name, std::string description,
                                                  std::optional<std::string> example = std::nullopt) {
  return message_bus::PropertyType{std::move(description), std::move(example), std::move(name)};
}

inline const message_bus::PropertyType PropertyTypeMessage =
    MakePropertyType("message", "message at different levels, typically for error");
inline const message_bus::PropertyType PropertyTypeCID = MakePropertyType(
    "cid", "a correlation ID for events from same backup process", "1e0c4872-1490-4390-9373-b0c94305badd");
inline const message_bus::PropertyType PropertyTypeBackupFolderPath =
    MakePropertyType("backup_folder_path", "path of the folder from server side where backups are stored",
                     "/DATA/Backup/someClient/C/Users/Ulno/Documents");
inline const message_bus::PropertyType PropertyTypeBackupFolderSize = MakePropertyType(
    "backup_folder_size", "size of the folder from server side where backups are stored", "123456789");
inline const message_bus::PropertyType PropertyTypeBackupFolderCount =
    MakePropertyType("backup_folder_count", "count of the folder from server side where backups are stored", "123");
// The raw string keeps the backslashes of the path single. The event queue loads the run's value
// under this Name to tell which folder lost events.
inline const message_bus::PropertyType PropertyTypeClientFolderPath = MakePropertyType(
    "client_folder_path", "path of the folder from client side to be backed up", R"(C:\Users\Ulno\Documents)");
inline const message_bus::PropertyType PropertyTypeClientFolderCount =
    MakePropertyType("client_folder_count", "file count of the folder from client side to be backed up", "123");
inline const message_bus::PropertyType PropertyTypeClientFolderSize =
    MakePropertyType("client_folder_size", "total size of the folder from client side to be backed up", "123456789");
inline const message_bus::PropertyType PropertyTypeClientID = MakePropertyType("client_id", "client ID");
inline const message_bus::PropertyType PropertyTypeClientName = MakePropertyType("client_name", "name of the client");
inline const message_bus::PropertyType PropertyTypeClientType = MakePropertyType("client_type", "type of the client");
inline const message_bus::PropertyType PropertyTypeInProgress =
    MakePropertyType("in_progress", "whether the backup is in progress");
// The example is built by StageNamesExample during static initialization, so it follows a renamed
// stage without an edit here.
inline const message_bus::PropertyType PropertyTypeStage =
    MakePropertyType("stage", "stage of the backup", StageNamesExample());
inline const message_bus::PropertyType PropertyTypeKeepHistoryCopy =
    MakePropertyType("keep_history_copy", "whether to keep history copy of files in the folder backup");
inline const message_bus::PropertyType PropertyTypeSpeed =
    MakePropertyType("speed", "speed of current stage in bytes per second");
inline const message_bus::PropertyType PropertyTypeRemainingCount =
    MakePropertyType("remaining_count", "count of remaining files for current stage");

// The property list is what gets registered; publishing does not filter by it, as
// PublishEventWrapper sends every entry of the run's map. The backup folder path is left out here,
// while the progress and end events list it.
inline const message_bus::EventType EventTypeRunBackupBegin{
    "client:run_backup_begin",
    {PropertyTypeClientFolderPath, PropertyTypeClientID, PropertyTypeClientName, PropertyTypeClientType,
     PropertyTypeInProgress},
    EventSourceID};
// The queue recognizes progress events by this Name and drops them first when it is full. This is
// the only one of the four types that lists stage, speed and remaining count.
inline const message_bus::EventType EventTypeRunBackupProgress{
    "client:run_backup_progress",
    {PropertyTypeBackupFolderPath, PropertyTypeClientFolderPath, PropertyTypeClientID, PropertyTypeClientName,
     PropertyTypeClientType, PropertyTypeInProgress, PropertyTypeStage, PropertyTypeSpeed,
     PropertyTypeRemainingCount},
    EventSourceID};
// Pushing an event with this Name closes the run's count of dropped events and hands it to the
// caller. The event itself is queued even when the limits are reached.
inline const message_bus::EventType EventTypeRunBackupEnd{
    "client:run_backup_end",
    {PropertyTypeBackupFolderPath, PropertyTypeClientFolderPath, PropertyTypeClientID, PropertyTypeClientName,
     PropertyTypeClientType, PropertyTypeInProgress},
    EventSourceID};
// Lists the same properties as the begin event but has no guaranteed place: if the queue is still
// full once its progress events are gone, the error event is refused and counted as dropped.
inline const message_bus::EventType EventTypeRunBackupError{
    "client:run_backup_error",
    {PropertyTypeClientFolderPath, PropertyTypeClientID, PropertyTypeClientName, PropertyTypeClientType,
     PropertyTypeInProgress},
    EventSourceID};

// What gets registered: begin, progress, end, error.
inline const std::vector<message_bus::EventType> EventTypes = {EventTypeRunBackupBegin, EventTypeRunBackupProgress,
                                                               EventTypeRunBackupEnd, EventTypeRunBackupError};

}  // namespace halvo
