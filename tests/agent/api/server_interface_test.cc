// The request functions and route registration, driven without a socket.
#include "agent/api/server_interface.h"

#include <gtest/gtest.h>

namespace halvo::api {
namespace {

// Records what the request functions hand to the handlers.
class RecordingHandlers : public ServerInterface {
 public:
  // record() adds one entry here and one to scopes per handler call, so the same index in both
  // belongs to the same call.
  std::vector<std::string> calls;
  // This and the two below stay empty until their handler runs, which tells a handler that was not
  // reached from one that got a parameter left out.
  std::optional<GetBackupsParams> backups;
  std::optional<StopBackupParams> stop;
  std::optional<GetBackupErrorsParams> errors;
  std::vector<std::vector<std::string>> scopes;

  HandlerResult GetBackups(RequestContext& ctx, const GetBackupsParams& p) override {
    record(ctx, "GetBackups");
    backups = p;
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult StartBackup(RequestContext& ctx) override {
    record(ctx, "StartBackup");
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult StopBackup(RequestContext& ctx, const StopBackupParams& p) override {
    record(ctx, "StopBackup");
    stop = p;
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult UpdateAccessToken(RequestContext& ctx) override {
    record(ctx, "UpdateAccessToken");
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult GetBackupErrors(RequestContext& ctx, const GetBackupErrorsParams& p) override {
    record(ctx, "GetBackupErrors");
    errors = p;
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult GetUploadLimit(RequestContext& ctx) override {
    record(ctx, "GetUploadLimit");
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult SetUploadLimit(RequestContext& ctx) override {
    record(ctx, "SetUploadLimit");
    return ctx.JSON(200, nlohmann::json::object());
  }
  HandlerResult GetDevice(RequestContext& ctx) override {
    record(ctx, "GetDevice");
    return ctx.JSON(200, nlohmann::json::object());
  }

 private:
  void record(RequestContext& ctx, const char* name) {
    calls.push_back(name);
    const auto* s = ctx.Get<std::vector<std::string>>(Access_tokenScopes);
    scopes.push_back(s ? *s : std::vector<std::string>{"<none>"});
  }
};

RequestContext request(const std::string& method, const std::string& path, QueryParams query = {}) {
  RequestContext c;
  c.method = method;
  c.path = path;
  c.query = std::move(query);
  return c;
}

// The whole vector is compared, so the order of registration counts as well as the set of routes:
// DELETE comes before GET on /backup, and a new route needs its right place in this list.
TEST(ServerInterfaceTest, RoutesAreRegisteredInOrderUnderTheBaseURL) {
  Router router;
  RegisterHandlersWithBaseURL(router, std::make_shared<RecordingHandlers>(), "/api/v1");
  std::vector<std::string> routes;
  for (const auto& r : router.Routes()) routes.push_back(r.method + " " + r.path);
  EXPECT_EQ(routes, (std::vector<std::string>{"DELETE /api/v1/backup", "GET /api/v1/backup", "POST /api/v1/backup",
                                              "PUT /api/v1/device/auth", "GET /api/v1/backup/errors",
                                              "GET /api/v1/upload/limit", "PUT /api/v1/upload/limit",
                                              "GET /api/v1/device"}));
}

TEST(ServerInterfaceTest, EveryOperationSeesTheScopesAndReachesItsHandler) {
  auto handlers = std::make_shared<RecordingHandlers>();
  Router router;
  RegisterHandlers(router, handlers);
  // DELETE carries client_folder_path because it would be refused with 400 without it. "/x" and
  // "/y" differ so that swapped parameters would show. The first entry names the tuple type, from
  // which the list's element type is deduced; the others can then be plain braces.
  for (auto [method, path, query] : {std::tuple<const char*, const char*, QueryParams>{"DELETE", "/backup", {{"client_folder_path", "/x"}}},
                                     {"GET", "/backup", {}},
                                     {"POST", "/backup", {}},
                                     {"PUT", "/device/auth", {}},
                                     {"GET", "/backup/errors", {{"client_folder_path", "/y"}}},
                                     {"GET", "/upload/limit", {}},
                                     {"PUT", "/upload/limit", {}},
                                     {"GET", "/device", {}}}) {
    auto c = request(method, path, query);
    router.ServeHTTP(c);
    EXPECT_EQ(c.response.status, 200) << method << " " << path;
  }
  EXPECT_EQ(handlers->calls, (std::vector<std::string>{"StopBackup", "GetBackups", "StartBackup", "UpdateAccessToken",
                                                       "GetBackupErrors", "GetUploadLimit", "SetUploadLimit",
                                                       "GetDevice"}));
  for (const auto& s : handlers->scopes) EXPECT_EQ(s, std::vector<std::string>{""});
  ASSERT_TRUE(handlers->stop);
  EXPECT_EQ(handlers->stop->ClientFolderPath, "/x");
  ASSERT_TRUE(handlers->errors);
  EXPECT_EQ(handlers->errors->ClientFolderPath, "/y");
}

// Calls the wrapper without a router, so a refusal comes back as a value whose status and message
// can be compared directly.
TEST(ServerInterfaceTest, BindsFullAsOptionalBoolean) {
  struct Case {
    const char* name;
    QueryParams query;
    int status;
    std::optional<bool> full;
    std::string message;
  };
  // The last case repeats the same value, so what is refused is the count and not a conflict
  // between values.
  const Case kCases[] = {
      {"absent stays absent", {}, 200, std::nullopt, ""},
      {"false is present", {{"full", "false"}}, 200, false, ""},
      {"true", {{"full", "true"}}, 200, true, ""},
      {"not a boolean", {{"full", "abc"}}, 400, std::nullopt,
       R"(Invalid format for parameter full: error binding string parameter: "abc" is not a boolean)"},
      {"twice", {{"full", "true"}, {"full", "true"}}, 400, std::nullopt,
       "Invalid format for parameter full: multiple values for single value parameter 'full'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // New handlers for each case, or calls and backups left by an earlier case would hide a
    // missing call or look like an unwanted one.
    auto handlers = std::make_shared<RecordingHandlers>();
    ServerInterfaceWrapper w{handlers};
    auto ctx = request("GET", "/backup", c.query);
    auto err = w.GetBackups(ctx);
    if (c.status == 200) {
      EXPECT_FALSE(err);
      // Two optionals are nested here: backups is set once the handler ran, Full once the
      // parameter was given. For "absent stays absent" the first is set and the second is nullopt.
      ASSERT_TRUE(handlers->backups);
      EXPECT_EQ(handlers->backups->Full, c.full);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->status, c.status);
      EXPECT_EQ(err->message, c.message);
      EXPECT_TRUE(handlers->calls.empty());
    }
  }
}

// A missing parameter is refused with the same 400 and the same "Invalid format for parameter"
// prefix as a malformed one, and before the handler is called.
TEST(ServerInterfaceTest, ClientFolderPathIsRequired) {
  auto handlers = std::make_shared<RecordingHandlers>();
  ServerInterfaceWrapper w{handlers};
  auto ctx = request("DELETE", "/backup");
  auto err = w.StopBackup(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 400);
  EXPECT_EQ(err->message, "Invalid format for parameter client_folder_path: query parameter 'client_folder_path' is required");
  EXPECT_TRUE(handlers->calls.empty());
}

TEST(RouterTest, UnroutedRequestsAndLayerOrder) {
  Router router;
  std::vector<std::string> seen;
  for (const char* name : {"outer", "inner"}) {
    // Both layers share seen by reference. name is copied, because the loop variable is gone by
    // the time the layers run.
    router.Use([&seen, name](HandlerFunc next) -> HandlerFunc {
      return [&seen, name, next](RequestContext& c) {
        seen.push_back(name);
        return next(c);
      };
    });
  }
  router.Add("GET", "/a", [](RequestContext& c) { return c.JSON(200, "ok"); });
  auto get = request("GET", "/a");
  router.ServeHTTP(get);
  // The layer added first runs first and reaches the second through next(c). This is checked
  // before the unrouted requests below, so the test does not settle whether those pass through the
  // layers.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(get.response.body, "\"ok\"\n");

  auto post = request("POST", "/a");
  router.ServeHTTP(post);
  // /a exists for GET, so POST gives 405; /b is registered for no method and gives 404. ServeHTTP
  // writes both refusals into the response as a JSON object followed by a newline.
  EXPECT_EQ(post.response.status, 405);
  EXPECT_EQ(post.response.body, "{\"message\":\"Method Not Allowed\"}\n");
  auto other = request("GET", "/b");
  router.ServeHTTP(other);
  EXPECT_EQ(other.response.status, 404);
  EXPECT_EQ(other.response.body, "{\"message\":\"Not Found\"}\n");
}

}  // namespace
}  // namespace halvo::api
