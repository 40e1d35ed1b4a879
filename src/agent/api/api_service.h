// The agent's local control API server: listener, router with its four
// middleware layers, and the handlers.
//
// startAPIServiceOverTCPIP is called once at start-up, after the backup
// engine exists. The returned APIServer is thread-safe; destroying it
// closes the listener and waits for the requests in flight. The backup runs
// that start requests queued belong to the backend and go on.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "agent/api/backup_backend.h"
#include "agent/api/copy_job_backend.h"
#include "agent/api/error_queue.h"
#include "agent/api/api_transport.h"
#include "agent/api/router.h"
#include "agent/api/api_document.h"
#include "agent/remote/upload_limit_setting.h"
#include "agent/runtime/config_store.h"
#include "common/context.h"
#include "common/writer.h"

namespace halvo::api {

struct APIServiceConfig {
  std::shared_ptr<BackupBackend> backend;
  // The device folder settings the API adds, changes and removes, loaded by
  // the caller; one of its own, never loaded (so saves fail), when null.
  std::shared_ptr<ConfigStore> config;
  // The upload limit the API sets and reads; one of its own, never kept,
  // when null.
  std::shared_ptr<remote::UploadLimitSetting> uploadLimit;
  // The verify and restore jobs; without them those operations answer 404.
  std::shared_ptr<CopyJobBackend> copyJobs;
  APIDocument document;  // LoadAPIDocument()
  std::string apiKey;    // LoadOrCreateAPIKey()
  // Where the request log lines go: standard output when null.
  std::shared_ptr<Writer> requestLog;
  httpserver::ServerLimits limits = APILimits();
};

class APIServer {
 public:
  // Listens on `port` (as ListenAPI) and serves in a thread of its own.
  static Result<std::unique_ptr<APIServer>> Start(const std::string& port, httpserver::ServerLimits limits,
                                                  std::shared_ptr<Router> router, HeadPolicy headPolicy,
                                                  std::shared_ptr<ErrorQueue> errors);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Stops accepting, closes idle connections and waits until the requests
  // in flight are answered; ctx's end (deadline) ends the wait with its
  // error, and the rest is finished by the destructor. Backup runs started
  // by requests are not waited for.
  Result<void> Shutdown(const Context& ctx);

  const std::string& Addr() const { return http_->Addr(); }
  int Port() const { return http_->Port(); }

 private:
  APIServer(std::shared_ptr<Router> router, HeadPolicy headPolicy, size_t maxBodyBytes,
            std::shared_ptr<ErrorQueue> errors);
  void serve();

  std::shared_ptr<Router> router_;
  APIRequestHandler handler_;  // outlives http_
  std::unique_ptr<httpserver::Server> http_;
  std::shared_ptr<ErrorQueue> errors_;
  std::mutex mu_;
  std::condition_variable_any servedCv_;
  bool served_ = false;
  std::jthread serving_;
};

struct APIService {
  std::unique_ptr<APIServer> server;  // null when listening failed
  std::shared_ptr<ErrorQueue> errors;
};

// Listens on "[::]:" + localPort and serves in a task of its own. A listen
// failure goes into the queue and no server is returned; otherwise the
// queue later receives how serving ended. Logs "Listening at %s".
APIService startAPIServiceOverTCPIP(const std::string& localPort, const APIServiceConfig& config);

// CORS, gzip, the request log and validation, in this order, then the four
// routes under the document's base path.
std::shared_ptr<Router> initRouter(const APIServiceConfig& config);

// What the transport lets in before a body: every request needs the key
// but CORS preflights and GET or HEAD of the status page's files.
HeadPolicy APIHeadPolicy(const APIServiceConfig& config);

}  // namespace halvo::api
