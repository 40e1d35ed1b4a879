// The device's JSON services: the device-info service on its own listener,
// and the backup service (/v2/files) and the message bus (/v2/message_bus)
// on the gateway. Routes are a method and a pattern over the decoded path;
// answers are JSON; handler failures become 500 {"message": ...} and never
// end the process; a path without a route is 404 {"message":"not found"}.
//
// Configure a JsonRoutes (Add..., RequireAccessToken) before it serves; it
// then serves many requests at once.
#pragma once

#include <chrono>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "device_backup_service.h"
#include "httpserver/server.h"
#include "message_bus_service.h"
#include "reply.h"

namespace halvo::device_sim {

struct DeviceInfo {
  std::string hash;
  std::string host;
  int infoPort = 0;
  int gatewayPort = 0;
  int webdavPort = 0;
};

// One request as a route sees it.
struct RouteRequest {
  std::string path;                                          // percent-decoded, without query
  std::vector<std::string> matches;                          // the pattern's groups
  std::vector<std::pair<std::string, std::string>> query;    // decoded, "+" as space
  std::string body;

  std::optional<std::string> Param(const std::string& name) const;
  std::vector<std::string> Params(const std::string& name) const;
};

using Route = std::function<Reply(const RouteRequest&)>;

class JsonRoutes final : public httpserver::Handler {
 public:
  // `name` tags the request log lines ("gateway POST /v2/... 200").
  explicit JsonRoutes(std::string name) : name_(std::move(name)) {}

  // GET routes answer HEAD too.
  void Add(const std::string& method, const std::string& pattern, Route route);
  // With a non-empty `token`, backup-service and message-bus requests whose
  // Authorization header is not exactly `token` get 401
  // {"message":"unauthorized"} before their body is read.
  void RequireAccessToken(std::string token) { token_ = std::move(token); }
  // Until `until`, backup-service and message-bus requests get 503
  // {"message":"the device is busy"} before their body is read, as from a
  // gateway whose services are down.
  void RefuseUntil(std::chrono::steady_clock::time_point until) { refuseUntil_ = until; }

  std::optional<httpserver::Refusal> Admit(const httpserver::Request& request) override;
  httpserver::Response Serve(const httpserver::Request& request, httpserver::Body& body,
                             httpserver::Connection& connection) override;
  httpserver::Response Malformed(int status) override;

  // The limits the simulator's JSON listeners run with.
  static httpserver::ServerLimits Limits();

 private:
  struct Entry {
    std::string method;
    std::regex pattern;
    Route route;
  };

  std::string name_;
  std::string token_;
  std::chrono::steady_clock::time_point refuseUntil_{};
  std::vector<Entry> routes_;
};

void AddDeviceInfoRoutes(JsonRoutes& routes, const DeviceInfo& info);
void AddBackupRoutes(JsonRoutes& routes, DeviceBackupService& service);
void AddMessageBusRoutes(JsonRoutes& routes, MessageBusService& bus);

}  // namespace halvo::device_sim
