#include "http_routes.h"

#include <optional>
#include <vector>

#include "common/logger.h"
#include "wire_json.h"

namespace halvo::device_sim {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kClientPath = "/v2/files/backup/([^/]+)";
constexpr const char* kHeartbeatPath = "/v2/files/client/([^/]+)/heartbeat";

void Send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(WireDump(reply.body), kJson);
}

std::optional<std::string> Param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

// Handlers catch everything: the simulator stays up whatever it receives.
template <typename F>
httplib::Server::Handler Guard(F f) {
  return [f](const httplib::Request& req, httplib::Response& res) {
    try {
      Send(res, f(req));
    } catch (const std::exception& e) {
      Send(res, MessageReply(500, std::string("internal error: ") + e.what()));
    }
  };
}

// httplib reads a POST, PUT or DELETE without Content-Length until the
// connection closes; by HTTP/1.1 such a request has no body. Handlers with a
// content reader decide themselves and read only a framed body.
std::string ReadBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  std::string body;
  if (!framed) return body;
  reader([&](const char* data, size_t n) {
    body.append(data, n);
    return true;
  });
  return body;
}

template <typename F>
httplib::Server::HandlerWithContentReader GuardWithBody(F f) {
  return [f](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    try {
      Send(res, f(req, ReadBody(req, reader)));
    } catch (const std::exception& e) {
      Send(res, MessageReply(500, std::string("internal error: ") + e.what()));
    }
  };
}

bool SameText(const std::string& a, const std::string& b) {
  // Constant time in the length of the token, so its content cannot be timed.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
  return diff == 0;
}

bool UnderPrefix(const std::string& path, const std::string& prefix) {
  return path == prefix || path.starts_with(prefix + "/");
}

}  // namespace

void AddDeviceInfoRoutes(httplib::Server& server, const DeviceInfo& info) {
  nlohmann::json drive{{"device_name", "halvo-device-sim"},
                       {"devicemodel", "development simulator"},
                       {"hash", info.hash},
                       {"initialized", true},
                       {"lan_ipv4", nlohmann::json::array({info.host})},
                       {"os_version", "halvo-device-sim 1"},
                       {"port", info.gatewayPort}};
  nlohmann::json ports{{"info_port", info.infoPort}, {"gateway_port", info.gatewayPort}, {"webdav_port", info.webdavPort}};
  nlohmann::json services{{"backup", "running"}, {"message_bus", "running"}, {"webdav", "running"}};
  server.Get("/", Guard([drive](const httplib::Request&) { return Reply{200, drive}; }));
  server.Get("/health/logs", Guard([](const httplib::Request&) { return Reply{200, nlohmann::json::array()}; }));
  server.Get("/health/ports", Guard([ports](const httplib::Request&) { return Reply{200, ports}; }));
  server.Get("/health/services", Guard([services](const httplib::Request&) { return Reply{200, services}; }));
}

void AddBackupRoutes(httplib::Server& server, DeviceBackupService& s) {
  server.Get("/v2/files/backup", Guard([&s](const httplib::Request&) { return s.GetAllFolderBackups(); }));
  server.Post(kClientPath, GuardWithBody([&s](const httplib::Request& req, const std::string& body) {
                return s.RunFolderBackup(req.matches[1], Param(req, "prepare_only"), body);
              }));
  server.Put(kClientPath, GuardWithBody([&s](const httplib::Request& req, const std::string&) {
               return s.CompleteFolderBackup(req.matches[1], Param(req, "client_folder_path"), Param(req, "success"));
             }));
  server.Get(kClientPath, Guard([&s](const httplib::Request& req) {
               return s.GetFolderBackupsByClientID(req.matches[1], Param(req, "client_folder_path"));
             }));
  server.Delete(kClientPath, GuardWithBody([&s](const httplib::Request& req, const std::string&) {
                  return s.DeleteFolderBackup(req.matches[1], Param(req, "client_folder_path"));
                }));
  server.Post(kHeartbeatPath, GuardWithBody([&s](const httplib::Request& req, const std::string&) {
                return s.SendHeartbeat(req.matches[1]);
              }));
  server.Get(kHeartbeatPath, Guard([&s](const httplib::Request& req) { return s.GetHeartbeat(req.matches[1]); }));
}

void AddMessageBusRoutes(httplib::Server& server, MessageBusService& bus) {
  const std::string base = "/v2/message_bus";
  for (const auto& [kind, isAction] : {std::pair<std::string, bool>{"event_type", false}, {"action_type", true}}) {
    server.Post(base + "/" + kind, GuardWithBody([&bus, isAction](const httplib::Request&, const std::string& body) {
                  return isAction ? bus.RegisterActionTypes(body) : bus.RegisterEventTypes(body);
                }));
    server.Get(base + "/" + kind, Guard([&bus, isAction](const httplib::Request&) {
                 return isAction ? bus.GetActionTypes(std::nullopt, std::nullopt) : bus.GetEventTypes(std::nullopt, std::nullopt);
               }));
    server.Get(base + "/" + kind + "/([^/]+)", Guard([&bus, isAction](const httplib::Request& req) {
                 std::optional<std::string> source = req.matches[1].str();
                 return isAction ? bus.GetActionTypes(source, std::nullopt) : bus.GetEventTypes(source, std::nullopt);
               }));
    server.Get(base + "/" + kind + "/([^/]+)/([^/]+)", Guard([&bus, isAction](const httplib::Request& req) {
                 std::optional<std::string> source = req.matches[1].str();
                 std::optional<std::string> name = req.matches[2].str();
                 return isAction ? bus.GetActionTypes(source, name) : bus.GetEventTypes(source, name);
               }));
  }
  server.Post(base + "/event/([^/]+)/([^/]+)", GuardWithBody([&bus](const httplib::Request& req, const std::string& body) {
                return bus.PublishEvent(req.matches[1], req.matches[2], body);
              }));
  server.Get(base + "/event/([^/]+)", Guard([&bus](const httplib::Request& req) {
               std::vector<std::string> names;
               for (size_t i = 0; i < req.get_param_value_count("names"); ++i) names.push_back(req.get_param_value("names", i));
               return bus.GetEvents(req.matches[1], names);
             }));
}

void AddFallbackRoutes(httplib::Server& server) {
  auto notFound = GuardWithBody([](const httplib::Request&, const std::string&) { return MessageReply(404, "not found"); });
  server.Post(".*", notFound);
  server.Put(".*", notFound);
  server.Delete(".*", notFound);
  server.Patch(".*", notFound);
}

void RequireAccessToken(httplib::Server& server, const std::string& token) {
  if (token.empty()) return;
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (!UnderPrefix(req.path, "/v2/files") && !UnderPrefix(req.path, "/v2/message_bus")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.has_header("Authorization") && SameText(req.get_header_value("Authorization"), token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Send(res, MessageReply(401, "unauthorized"));
    // The request's body has not been read: on a kept-alive connection it
    // would be taken for the next request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
}

void ConfigureServer(httplib::Server& server, const char* name) {
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    Send(res, MessageReply(res.status, res.status == 404 ? "not found" : "request failed"));
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Send(res, MessageReply(500, "internal error"));
  });
  server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
    Log().Info("%s %s %s %d", name, req.method, req.path, res.status);
  });
  // httplib's default also sets SO_REUSEPORT, which would let a second
  // simulator share a busy port silently; a busy port must fail the start.
  server.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // Headers and body go out in separate writes; without this the body
  // waits for the client's delayed ACK (40 ms) on a kept-alive connection.
  server.set_tcp_nodelay(true);
  // Short keep-alive waits let a stop finish quickly; clients reconnect.
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  server.set_payload_max_length(size_t{1} << 30);
}

}  // namespace halvo::device_sim
