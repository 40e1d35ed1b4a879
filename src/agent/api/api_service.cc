/*
 * Assembles the control API's routes and serves them from a thread of their own.
 * startAPIServiceOverTCPIP builds the router and the head policy from one configuration, and
 * APIServer::Start opens the listener before it starts the thread. When serving ends, the result
 * goes to the shared error queue and served_ releases Shutdown; the destructor stops, joins and
 * only then frees.
 */
#include "agent/api/api_service.h"

#include "agent/api/api_handlers.h"
#include "agent/api/api_key.h"
#include "agent/api/copy_job_handlers.h"
#include "agent/api/middleware.h"
#include "agent/api/server_interface.h"
#include "agent/api/ui_assets.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo::api {

std::shared_ptr<Router> initRouter(const APIServiceConfig& config) {
  auto router = std::make_shared<Router>();
  router->Use(CORSWithConfig(AgentCORSConfig()));
  router->Use(Gzip());
  router->Use(RequestLogger(config.requestLog ? config.requestLog : StdoutWriter()));
  // The page's files are not operations of the document: they are served
  // before validation, and hold nothing that needs the key.
  router->Use(UIAssetsMiddleware(config.document.apiPath));
  router->Use(RequestValidation(config.document.swagger, openapi::ValidationOptions{APIKeyAuthenticator(config.apiKey)}));
  auto uploadLimit = config.uploadLimit ? config.uploadLimit
                                        : std::make_shared<remote::UploadLimitSetting>(
                                              AgentState::InMemory(), std::make_shared<remote::UploadLimiter>());
  auto configStore = config.config ? config.config : std::make_shared<ConfigStore>();
  RegisterHandlersWithBaseURL(*router, newAPI(config.backend, std::move(configStore), std::move(uploadLimit)),
                              config.document.apiPath);
  if (config.copyJobs) RegisterCopyJobHandlers(*router, config.copyJobs, config.document.apiPath);
  return router;
}

HeadPolicy APIHeadPolicy(const APIServiceConfig& config) {
  HeadPolicy policy;
  policy.key =
      RequestSecurityCheck(config.document.swagger, openapi::ValidationOptions{APIKeyAuthenticator(config.apiKey)});
  // These exceptions must match what the router answers without a key. OPTIONS is open on every
  // path because browsers send preflight requests without credentials; a POST to a page file's
  // path still needs the key.
  policy.open = [base = config.document.apiPath](const RequestContext& c) {
    if (c.method == "OPTIONS") return true;
    return (c.method == "GET" || c.method == "HEAD") && IsUIAssetPath(c.path, base);
  };
  return policy;
}

// The handler captures the member because the parameter has been moved from by then, so router_
// has to be initialised before handler_.
APIServer::APIServer(std::shared_ptr<Router> router, HeadPolicy headPolicy, size_t maxBodyBytes,
                     std::shared_ptr<ErrorQueue> errors)
    : router_(std::move(router)),
      handler_([router = router_](RequestContext& c) { router->ServeHTTP(c); }, std::move(headPolicy), maxBodyBytes),
      errors_(std::move(errors)) {}

Result<std::unique_ptr<APIServer>> APIServer::Start(const std::string& port, httpserver::ServerLimits limits,
                                                    std::shared_ptr<Router> router, HeadPolicy headPolicy,
                                                    std::shared_ptr<ErrorQueue> errors) {
  // Made first because the listener takes its handler_; if listening fails, http_ is still null
  // and the destructor returns at once.
  std::unique_ptr<APIServer> server(
      new APIServer(std::move(router), std::move(headPolicy), limits.maxBodyBytes, std::move(errors)));
  auto http = ListenAPI(port, server->handler_, std::move(limits));
  if (!http) return http.error();
  server->http_ = std::move(*http);
  // Started last, since serve() uses http_ immediately. The bare pointer stays valid because the
  // destructor joins this thread.
  server->serving_ = std::jthread([s = server.get()] { s->serve(); });
  return server;
}

void APIServer::serve() {
  platform::SetThreadName("api-serve");
  Result<void> result = Ok();
  try {
    http_->Run();
  } catch (const std::exception& e) {
    result = Error(std::string("serve: ") + e.what());
  }
  // Offered before served_ is set, so the result precedes a successful Shutdown; a normal end puts
  // Ok here.
  errors_->TryPut(std::move(result));
  {
    // Set under the mutex so that a waiter cannot test the flag, miss the notification and then
    // sleep.
    std::lock_guard lock(mu_);
    served_ = true;
  }
  servedCv_.notify_all();
}

APIServer::~APIServer() {
  if (!http_) return;  // it never listened
  http_->Stop();
  if (serving_.joinable()) serving_.join();
  // Only now, with no request left, are the handlers released.
  http_.reset();
  router_.reset();
}

// Waits without joining: if ctx ends first, the thread runs on and the destructor still waits for
// it.
Result<void> APIServer::Shutdown(const Context& ctx) {
  http_->Stop();
  std::unique_lock lock(mu_);
  if (!ctx.Wait(servedCv_, lock, [&] { return served_; })) return ctx.Err().Wrap("shutdown");
  return Ok();
}

APIService startAPIServiceOverTCPIP(const std::string& localPort, const APIServiceConfig& config) {
  APIService out;
  out.errors = std::make_shared<ErrorQueue>();
  // The key is checked once the head is in, before a body is read.
  auto server = APIServer::Start(localPort, config.limits, initRouter(config), APIHeadPolicy(config), out.errors);
  if (!server) {
    // A failed start returns no server and leaves the reason in the queue.
    out.errors->TryPut(server.error());
    return out;
  }
  out.server = std::move(*server);
  const std::string& addr = out.server->Addr();
  Log().Info("Listening at %s", addr);
  return out;
}

}  // namespace halvo::api
