/*
 * Turns HTTP requests into service calls and the services' replies into JSON responses. Admit
 * judges a request by path, busy period and token; Serve then decodes the target, tries the routes
 * in the order they were added, reads the body for the first match and runs its handler. Both take
 * the path from PathOf, so admission and routing see the same text. The Add...Routes functions
 * fill the table with lambdas; those for the backup service and the message bus hold references,
 * so these services must outlive the routes.
 */
#include "http_routes.h"

#include <optional>
#include <vector>

#include "common/logger.h"
#include "wire_json.h"

namespace halvo::device_sim {

namespace {

// Each group takes exactly one non-empty path segment. Matching runs on the decoded path, so a
// client ID containing "%2F" becomes two segments and finds no route.
constexpr const char* kClientPath = "/v2/files/backup/([^/]+)";
constexpr const char* kHeartbeatPath = "/v2/files/client/([^/]+)/heartbeat";
// 1 GiB (1,073,741,824 bytes), used both as the listener's body limit and as the cap in Serve's
// ReadAll.
constexpr size_t kMaxBody = size_t{1} << 30;

httpserver::Response JsonAnswer(const Reply& reply) {
  httpserver::Response r;
  r.status = reply.status;
  r.headers.Add("Content-Type", "application/json");
  r.body = WireDump(reply.body);
  return r;
}

// The -1 for a non-digit lets Decode test a digit before using its value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps a "%" without two hex digits as it is.
std::string Decode(std::string_view s, bool plusIsSpace) {
  // A single pass, so decoded output is never decoded again: "%2541" becomes "%41", not "A".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      // Both digits must lie within the text, so "100%" and "%4" are kept unchanged. For "%2F" the
      // sum is 2 * 16 + 15 = 47, a slash.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its name or value. Order and
// repeated names are kept: "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last piece would be parsed forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Only the first "=" separates, so "a=b=c" has the value "b=c"; a piece without one gets an
    // empty value.
    out.emplace_back(Decode(piece.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : Decode(piece.substr(eq + 1), true));
  }
  return out;
}

// The token must be passed as `b`, since `b` sets the loop's length. A size difference is recorded
// up front, so a value that merely begins with the token still fails, and the index check keeps
// reads inside a shorter `a`.
bool SameText(const std::string& a, const std::string& b) {
  // Constant time in the length of the token, so its content cannot be timed.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
  return diff == 0;
}

// The added slash makes the prefix end at a segment: "/v2/files/backup" is under "/v2/files",
// "/v2/filesystem" is not.
bool UnderPrefix(const std::string& path, const std::string& prefix) {
  return path == prefix || path.starts_with(prefix + "/");
}

// The query is cut off before decoding, so "%3F" stays in the path as a question mark. A "+" is
// literal here, unlike in the query.
std::string PathOf(const std::string& target) { return Decode(target.substr(0, target.find('?')), false); }

}  // namespace

// The first value wins when a name is repeated. A name given without a value yields an empty
// string, which handlers can tell from an absent one.
std::optional<std::string> RouteRequest::Param(const std::string& name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RouteRequest::Params(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : query) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// The pattern is compiled once here, and std::regex throws if it is invalid. Earlier entries win
// when several match.
void JsonRoutes::Add(const std::string& method, const std::string& pattern, Route route) {
  routes_.push_back(Entry{method, std::regex(pattern), std::move(route)});
}

httpserver::ServerLimits JsonRoutes::Limits() {
  httpserver::ServerLimits limits;
  limits.readHeaderTimeout = std::chrono::seconds(30);
  // Short keep-alive waits let a stop finish quickly; clients reconnect.
  limits.idleTimeout = std::chrono::seconds(2);
  limits.maxBodyBytes = kMaxBody;
  // A server check's answer lists every file it was asked about, so it can
  // be larger than the bodies: a million files make some 90 MB.
  limits.maxUnsentBytes = 2 * kMaxBody;
  limits.maxWorkers = 64;
  return limits;
}

// Returning nullopt admits the request. Paths outside the two prefixes, such as "/health/ports",
// need no token and ignore the busy period.
std::optional<httpserver::Refusal> JsonRoutes::Admit(const httpserver::Request& request) {
  std::string path = PathOf(request.target);
  if (!UnderPrefix(path, "/v2/files") && !UnderPrefix(path, "/v2/message_bus")) return std::nullopt;
  // Tested before the token, so during the busy period even a wrong token gets 503 rather than
  // 401.
  if (std::chrono::steady_clock::now() < refuseUntil_) return httpserver::Refusal{503, "the device is busy"};
  if (token_.empty()) return std::nullopt;
  auto given = request.Header("Authorization");
  if (given && SameText(*given, token_)) return std::nullopt;
  return httpserver::Refusal{401, "unauthorized"};
}

httpserver::Response JsonRoutes::Serve(const httpserver::Request& request, httpserver::Body& body,
                                       httpserver::Connection&) {
  RouteRequest req;
  req.path = PathOf(request.target);
  // Each return below passes through this lambda, so every request served here leaves a log line
  // with its final status.
  auto logged = [&](httpserver::Response r) {
    Log().Info("%s %s %s %d", name_, request.method, req.path, r.status);
    return r;
  };
  // A refused request is answered before any route or the body is touched.
  if (request.refusal) return logged(JsonAnswer(MessageReply(request.refusal->status, request.refusal->message)));
  if (auto q = request.target.find('?'); q != std::string::npos) {
    req.query = ParseQuery(std::string_view(request.target).substr(q + 1));
  }
  // HEAD runs the GET route, and the reply built here still carries the full body.
  const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
  for (const auto& entry : routes_) {
    std::smatch m;
    // regex_match must cover the whole path, so the pattern "/" matches the root alone. `m` points
    // into req.path, which must stay unchanged until the groups are copied.
    if (entry.method != method || !std::regex_match(req.path, m, entry.pattern)) continue;
    // Group 0 is the whole match and is skipped, so for "/v2/files/backup/abc" matches[0] is
    // "abc".
    for (size_t i = 1; i < m.size(); ++i) req.matches.push_back(m[i].str());
    // Read only once a route has matched, so an unknown path costs no body buffer.
    auto all = body.ReadAll(kMaxBody);
    if (!all) {
      auto r = JsonAnswer(MessageReply(400, "request body: " + all.error().text()));
      // Part of the body may still be unread, and it must not be taken for the next request on
      // this connection.
      r.close = true;
      return logged(std::move(r));
    }
    req.body = std::move(*all);
    try {
      // Encoding the reply is inside the try too, so a std::exception thrown there also becomes a
      // 500.
      return logged(JsonAnswer(entry.route(req)));
    } catch (const std::exception& e) {
      return logged(JsonAnswer(MessageReply(500, std::string("internal error: ") + e.what())));
    }
  }
  // A known path with an unsupported method ends here as well, as 404 rather than 405.
  return logged(JsonAnswer(MessageReply(404, "not found")));
}

// Receives only a status, so neither the log line nor the answer can name a method or path.
httpserver::Response JsonRoutes::Malformed(int status) {
  auto r = JsonAnswer(MessageReply(status, "request failed"));
  Log().Info("%s malformed request %d", name_, status);
  return r;
}

// The values are copied into JSON now and captured by value, so `info` may go away afterwards, but
// later changes to it are not served.
void AddDeviceInfoRoutes(JsonRoutes& routes, const DeviceInfo& info) {
  nlohmann::json drive{{"device_name", "halvo-device-sim"},
                       {"devicemodel", "development simulator"},
                       {"hash", info.hash},
                       {"initialized", true},
                       {"lan_ipv4", nlohmann::json::array({info.host})},
                       {"os_version", "halvo-device-sim 1"},
                       {"port", info.gatewayPort}};
  nlohmann::json ports{{"info_port", info.infoPort}, {"gateway_port", info.gatewayPort}, {"webdav_port", info.webdavPort}};
  nlohmann::json services{{"backup", "running"}, {"message_bus", "running"}, {"webdav", "running"}};
  routes.Add("GET", "/", [drive](const RouteRequest&) { return Reply{200, drive}; });
  routes.Add("GET", "/health/logs", [](const RouteRequest&) { return Reply{200, nlohmann::json::array()}; });
  routes.Add("GET", "/health/ports", [ports](const RouteRequest&) { return Reply{200, ports}; });
  routes.Add("GET", "/health/services", [services](const RouteRequest&) { return Reply{200, services}; });
}

void AddBackupRoutes(JsonRoutes& routes, DeviceBackupService& s) {
  routes.Add("GET", "/v2/files/backup", [&s](const RouteRequest&) { return s.GetAllFolderBackups(); });
  // Every pattern with a group guarantees matches[0]. Parameters are passed on as optionals,
  // leaving the service to decide what an absent one means.
  routes.Add("POST", kClientPath, [&s](const RouteRequest& req) {
                return s.RunFolderBackup(req.matches[0], req.Param("prepare_only"), req.body);
              });
  routes.Add("PUT", kClientPath, [&s](const RouteRequest& req) {
               return s.CompleteFolderBackup(req.matches[0], req.Param("client_folder_path"), req.Param("success"));
             });
  routes.Add("GET", kClientPath, [&s](const RouteRequest& req) {
               return s.GetFolderBackupsByClientID(req.matches[0], req.Param("client_folder_path"));
             });
  routes.Add("DELETE", kClientPath, [&s](const RouteRequest& req) {
                  return s.DeleteFolderBackup(req.matches[0], req.Param("client_folder_path"));
                });
  routes.Add("POST", kHeartbeatPath, [&s](const RouteRequest& req) {
                return s.SendHeartbeat(req.matches[0]);
              });
  routes.Add("GET", kHeartbeatPath, [&s](const RouteRequest& req) { return s.GetHeartbeat(req.matches[0]); });
}

void AddMessageBusRoutes(JsonRoutes& routes, MessageBusService& bus) {
  const std::string base = "/v2/message_bus";
  // Registers the same four routes for each kind. The lambdas copy isAction because the loop
  // variable is gone by the time they run.
  for (const auto& [kind, isAction] : {std::pair<std::string, bool>{"event_type", false}, {"action_type", true}}) {
    routes.Add("POST", base + "/" + kind, [&bus, isAction](const RouteRequest& req) {
                  return isAction ? bus.RegisterActionTypes(req.body) : bus.RegisterEventTypes(req.body);
                });
    routes.Add("GET", base + "/" + kind, [&bus, isAction](const RouteRequest&) {
                 return isAction ? bus.GetActionTypes(std::nullopt, std::nullopt) : bus.GetEventTypes(std::nullopt, std::nullopt);
               });
    routes.Add("GET", base + "/" + kind + "/([^/]+)", [&bus, isAction](const RouteRequest& req) {
                 std::optional<std::string> source = req.matches[0];
                 return isAction ? bus.GetActionTypes(source, std::nullopt) : bus.GetEventTypes(source, std::nullopt);
               });
    routes.Add("GET", base + "/" + kind + "/([^/]+)/([^/]+)", [&bus, isAction](const RouteRequest& req) {
                 std::optional<std::string> source = req.matches[0];
                 std::optional<std::string> name = req.matches[1];
                 return isAction ? bus.GetActionTypes(source, name) : bus.GetEventTypes(source, name);
               });
  }
  routes.Add("POST", base + "/event/([^/]+)/([^/]+)", [&bus](const RouteRequest& req) {
                return bus.PublishEvent(req.matches[0], req.matches[1], req.body);
              });
  // "?names=a&names=b" asks for both names; without the parameter the list is empty and GetEvents
  // does not filter by name.
  routes.Add("GET", base + "/event/([^/]+)", [&bus](const RouteRequest& req) {
               return bus.GetEvents(req.matches[0], req.Params("names"));
             });
}

}  // namespace halvo::device_sim
