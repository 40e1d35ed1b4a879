// The device's HTTP services on cpp-httplib servers: the device-info
// service on its own server, and the backup service (/v2/files) and the
// message bus (/v2/message_bus) on the gateway. Answers are JSON; handler
// failures become 500 {"message": ...} and never end the process.
#pragma once

#include <httplib.h>

#include <string>

#include "device_backup_service.h"
#include "message_bus_service.h"

namespace halvo::device_sim {

struct DeviceInfo {
  std::string hash;
  std::string host;
  int infoPort = 0;
  int gatewayPort = 0;
  int webdavPort = 0;
};

void AddDeviceInfoRoutes(httplib::Server& server, const DeviceInfo& info);
void AddBackupRoutes(httplib::Server& server, DeviceBackupService& service);
void AddMessageBusRoutes(httplib::Server& server, MessageBusService& bus);

// 404 for every other POST, PUT, PATCH and DELETE, without waiting for a
// body that was never announced. Add after all other routes.
void AddFallbackRoutes(httplib::Server& server);

// With a non-empty `token`, backup-service and message-bus requests whose
// Authorization header is not exactly `token` get 401 {"message":"unauthorized"}.
void RequireAccessToken(httplib::Server& server, const std::string& token);

// JSON answers for unrouted paths and exceptions, a one-line request log to
// the process logger tagged `name`, and the timeouts and limits the
// simulator runs with.
void ConfigureServer(httplib::Server& server, const char* name);

}  // namespace halvo::device_sim
