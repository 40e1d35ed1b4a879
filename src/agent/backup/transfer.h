// The transfer stage: uploads exactly the files the device asked for, at most
// transferThrottling at once, with a progress event every second.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/backup/device_state.h"
#include "agent/backup/event_sink.h"
#include "agent/backup/hashed_identities.h"
#include "agent/backup/run_progress.h"
#include "agent/events/property_map.h"
#include "common/context.h"
#include "common/inventory.h"
#include "common/result.h"
#include "device/proxy/client.h"

namespace halvo {

using TransferList = proxy::FileTransferList;

struct EventLoop {
  Context ctx;       // the run's context from here on; carries the statistics group
  std::jthread task; // ends when ctx is cancelled
};

// Attaches the statistics group named after the folder and starts the
// once-a-second progress loop on it.
// The loop only queues its events, so a slow message bus does not hold it;
// the run joins it after cancelling ctx.
EventLoop startEventLoop(const Context& ctx, const std::string& clientFolderPath,
                         const std::shared_ptr<PropertyMap>& eventProperties, std::shared_ptr<EventSink> events);

// Until ctx is cancelled: every second, the group's errors and speed to
// callback. Ends with "no stats found in context" when there is no group.
void progressEventLoop(const Context& ctx, const std::function<void(int64_t errors, double speed)>& callback);

// The end of the error text of a file that changed between its hash and the
// end of its upload.
inline constexpr const char* kChangedWhileSent = "changed while it was being sent; it is sent again in the next run";

struct TransferInputs {
  std::string folderPath;
  const proxy::FolderBackup* backup = nullptr;          // the server check's answer
  const TransferList* fileTransferList = nullptr;       // relative path -> destination path
  std::shared_ptr<PropertyMap> eventProperties;
  // The run's scanned files: only these are ever opened, whatever the list says.
  const FileSizeMap* scanned = nullptr;
  EventSink* events = nullptr;
  std::string deviceHost;      // the WebDAV endpoint's host
  int transferThrottling = 4;  // uploads at once
  // Told the bytes still to upload and every failed file; may be null.
  RunProgress* progress = nullptr;
  // What the listed files were when they were hashed; may be null. Each file
  // is compared with it (or, where it holds no entry, with the file as the
  // upload began and the scan's size) before and after its upload: a file
  // that changed fails, since the device may then hold bytes that are not
  // those of the hash the server check declared.
  const HashedIdentities* hashedAs = nullptr;
  // Receives the relative paths of the files that changed; may be null.
  std::vector<std::string>* changedWhileSent = nullptr;
  // Told whether the uploads reach the device; may be null.
  DeviceState* device = nullptr;
};

Result<void> transfer(const Context& ctx, const TransferInputs& in);

}  // namespace halvo
