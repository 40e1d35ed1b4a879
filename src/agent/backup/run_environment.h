// What every backup run of the service uses, fixed for the service's life.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/backup/device_state.h"
#include "agent/backup/event_sink.h"
#include "agent/backup/folder_filter.h"
#include "agent/backup/hash_cache.h"
#include "apiclient/client_base.h"
#include "device/proxy/client.h"

namespace halvo {

// What runs need of the agent's settings.
struct RunSettings {
  std::string ClientID;
  std::string ClientName;
  std::string ClientType;
  // Host of the device's WebDAV endpoint; its port comes with each server check.
  std::string DeviceHost;
  int scanThrottling = 4;
  int transferThrottling = 4;
  // The agent's config folder, which holds the folders' hash caches.
  std::string ConfigFolder;
  // The agent's log folder. It and the config folder are never backed up.
  std::string LogFolder;
};

struct RunEnvironment {
  std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient;
  // Where events go; none in some tests.
  std::shared_ptr<EventSink> events;
  RunSettings settings;
  HashCacheOptions hashCache;
  // Sets the device's access token on every device call.
  apiclient::RequestEditorFn authEditor;
  // What a folder leaves out of its backup, as it reads now.
  std::function<std::shared_ptr<const FolderFilter>(const std::string& folder)> leftOutRules;
  // Told the WebDAV port of each server check answer the run accepts (the
  // agent keeps it to read the copy back); may be empty.
  std::function<void(const std::optional<std::string>& port)> transferPortSeen;
  // Told whether uploads reach the device; none in some tests.
  DeviceState* deviceState = nullptr;
};

}  // namespace halvo
