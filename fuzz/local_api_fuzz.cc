// The agent's local control API behind its transport: a request (method,
// path, query, headers, content type, body) through the router with its four
// layers (CORS, gzip, request log, validation with the API key) into the
// handlers, against a backend that only counts calls and a real
// configuration store in a temporary folder.
//
// Input: byte 0 picks the method, byte 1 the headers (bits 0-1: no key, the
// key, a wrong key, the key twice; bit 2 Accept-Encoding gzip; bit 3 Origin;
// bit 4 a preflight header), byte 2 the Content-Type; then the request
// target up to the first line break, then the body.
//
// Beyond not crashing: a request without the right key reaches no handler
// and changes nothing; config.yaml always decodes to what the agent holds;
// every answer has a valid status, and an error answer's body is a JSON
// object with a message. HALVO_FUZZ_TRACE=1 prints each request and answer.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "agent/api/api_service.h"
#include "agent/api/query_params.h"
#include "agent/runtime/config_store.h"
#include "common/logger.h"
#include "fuzz_support.h"

namespace {

using halvo::fuzz::Check;
namespace api = halvo::api;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class CountingBackend : public api::BackupBackend {
 public:
  std::string DeviceID() const override { return "dev-1"; }
  halvo::Result<std::vector<halvo::FolderBackup>> GetBackups() override {
    ++calls;
    halvo::FolderBackup b;
    b.ClientFolderPath = "/home/u/\xff\xfe not utf-8";
    b.BackupFolderPath = "/b";
    b.ClientFolderSize = 1;
    return std::vector<halvo::FolderBackup>{b};
  }
  halvo::Result<void> StartBackupAndSync(const halvo::Context&, const std::string&, const std::string&, bool,
                                         bool) override {
    ++calls;
    return halvo::Ok();
  }
  void QueueBackupAndSync(const halvo::Context&, const std::string&, const std::string&, bool, bool,
                          std::function<void(const halvo::Result<void>&)> done) override {
    ++calls;
    if (done) done(halvo::Ok());
  }
  halvo::Result<void> StopBackup(const std::string&, bool) override {
    ++calls;
    return halvo::Ok();
  }
  void UpdateAuthentication(const std::string&) override { ++calls; }
  halvo::BackupErrors LastRunErrors(const std::string& clientFolderPath) const override {
    return halvo::BackupErrors{clientFolderPath, std::nullopt, std::nullopt, 0, {}, std::nullopt, std::nullopt};
  }
  halvo::DeviceStatus GetDeviceStatus() const override { return {}; }

  std::atomic<int> calls{0};
};

class NullWriter : public halvo::Writer {
 public:
  halvo::Result<void> Write(std::string_view) override { return halvo::Ok(); }
};

// The folder of the stored settings, removed with them when the run ends.
struct SettingsFolder {
  std::string path;
  SettingsFolder() = default;
  SettingsFolder(SettingsFolder&& other) noexcept : path(std::exchange(other.path, {})) {}
  SettingsFolder& operator=(SettingsFolder&&) = delete;
  ~SettingsFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

struct Service {
  // First, so that it is removed after everything that writes into it.
  SettingsFolder folder;
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  std::shared_ptr<halvo::ConfigStore> configStore = std::make_shared<halvo::ConfigStore>();
  std::shared_ptr<api::Router> router;
  std::string configFile;
};

Service MakeService() {
  Service s;
  std::string dir = (std::filesystem::temp_directory_path() / "halvo-fuzz-api-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  s.folder.path = dir;
  s.configFile = dir + "/config.yaml";
  auto null = std::make_shared<NullWriter>();
  halvo::SetLogger(halvo::NewLogger(null, null));
  // Changes are saved to the folder the configuration was loaded from.
  if (!s.configStore->Load(dir)) std::abort();
  auto document = api::LoadAPIDocument();
  if (!document) std::abort();
  api::APIServiceConfig config;
  config.backend = s.backend;
  config.config = s.configStore;
  config.document = *document;
  config.apiKey = kKey;
  config.requestLog = null;
  s.router = api::initRouter(config);
  return s;
}

// One service for the whole run, with the settings it stores, destroyed at
// exit after the logger it uses was made.
Service& TheService() {
  static Service service = MakeService();
  return service;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

halvo::ConfigModel ConfigNow() { return TheService().configStore->Model(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "HEAD", "get"};
  static constexpr const char* kContentTypes[] = {"application/json",
                                                  "application/json; charset=utf-8",
                                                  "APPLICATION/JSON",
                                                  "text/plain",
                                                  "application/x-www-form-urlencoded",
                                                  "multipart/form-data; boundary=x",
                                                  ""};
  Service& service = TheService();
  halvo::fuzz::InputReader in(data, size);
  std::string method = kMethods[in.Byte() % std::size(kMethods)];
  uint8_t flags = in.Byte();
  std::string contentType = kContentTypes[in.Byte() % std::size(kContentTypes)];
  std::string_view rest = in.Rest();
  size_t lineEnd = rest.find('\n');
  std::string target(rest.substr(0, lineEnd));
  std::string body(lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1));

  // What the transport hands the router: the decoded path and the parsed
  // query of the request target.
  api::RequestContext c;
  c.method = method;
  c.requestURI = target;
  size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  auto path = api::PercentDecode(rawPath, false);
  c.path = path ? *path : rawPath;
  // The status page's assets are served without the key, as plain files;
  // they hold no data and reach no handler. (Taken now: serving may change
  // the context's path.)
  const bool statusPage = c.path == "/ui" || c.path.starts_with("/ui/");
  if (q != std::string::npos) {
    auto parsed = api::ParseQuery(std::string_view(target).substr(q + 1));
    c.query = std::move(parsed.params);
    c.queryError = std::move(parsed.error);
  }
  int auth = flags & 3;
  if (auth == 1 || auth == 3) c.headers.Add("Authorization", kKey);
  if (auth == 2) c.headers.Add("Authorization", std::string(kKey).substr(1) + "0");
  if (auth == 3) c.headers.Add("Authorization", kKey);
  if (flags & 4) c.headers.Add("Accept-Encoding", "gzip");
  if (flags & 8) c.headers.Add("Origin", "http://localhost:8080");
  if (flags & 16) c.headers.Add("Access-Control-Request-Method", "POST");
  if (!contentType.empty()) c.headers.Add("Content-Type", contentType);
  c.headers.Add("Content-Length", std::to_string(body.size()));
  c.body = body;
  c.remoteIP = "127.0.0.1";

  int callsBefore = service.backend->calls.load();
  halvo::ConfigModel configBefore = ConfigNow();
  // The backend takes a queued run at once, so its call counts for this
  // request and not the next one.
  service.router->ServeHTTP(c);

  const int status = c.response.status;
  if (std::getenv("HALVO_FUZZ_TRACE")) std::fprintf(stderr, "%s %s -> %d %s\n", method.c_str(), target.c_str(), status, c.response.body.c_str());
  Check(status >= 100 && status <= 599, "every request gets a valid status", std::to_string(status));
  if (auth != 1) {
    Check(service.backend->calls.load() == callsBefore, "a request without the key reaches no handler", target);
    Check(ConfigNow().BackupSettings == configBefore.BackupSettings, "a request without the key changes nothing",
          target);
    if (!statusPage) Check(status != 200, "a request without the key is not answered 200", target);
  }
  bool gzipped = c.response.headers.Get("Content-Encoding") == "gzip";
  if (status >= 400 && !gzipped && !statusPage) {
    auto answer = nlohmann::json::parse(c.response.body, nullptr, false);
    Check(answer.is_object() && answer.contains("message") && answer["message"].is_string(),
          "an error answer is a JSON object with a message", c.response.body);
  }
  // The file always holds a complete state of the configuration, one the
  // next start can load.
  if (::access(service.configFile.c_str(), F_OK) == 0) {
    std::string text = ReadFile(service.configFile);
    auto loaded = halvo::DecodeConfig(text);
    Check(loaded.has_value(), "config.yaml decodes", text);
    Check(loaded->BackupSettings == ConfigNow().BackupSettings, "config.yaml matches the configuration", text);
  }
  return 0;
}
