/*
 * Builds clients and requests and sends them. Options fill in a ClientBase, which is then
 * completed with defaults; a request gets its URL and headers, passes through the client's editors
 * and then the call's own, and goes to the client's sender. The first error at any step ends the
 * chain and is returned.
 */
#include "apiclient/client_base.h"

#include "apiclient/curl_doer.h"

namespace halvo::apiclient {

Result<ClientBase> NewClientBase(const std::string& server, const std::vector<ClientOption>& options) {
  ClientBase client;
  client.Server = server;
  for (const auto& option : options) {
    if (!option) continue;
    if (auto applied = option(client); !applied) return applied.error();
  }
  // Done after the options, so a server set by WithBaseURL gets its slash too; an empty server
  // becomes "/".
  if (client.Server.empty() || client.Server.back() != '/') client.Server += '/';
  if (!client.Client) client.Client = DefaultHttpClient();
  return client;
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](ClientBase& c) -> Result<void> {
    // Copied rather than moved, so the option can be applied to several clients, which then share
    // one sender.
    c.Client = doer;
    return Ok();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](ClientBase& c) -> Result<void> {
    c.RequestEditors.push_back(editor);
    return Ok();
  };
}

ClientOption WithBaseURL(std::string server) {
  return [server = std::move(server)](ClientBase& c) -> Result<void> {
    c.Server = server;
    return Ok();
  };
}

HttpRequest NewRequest(std::string method, std::string url, std::string body, const std::string& contentType) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  if (!contentType.empty()) req.SetHeader("Content-Type", contentType);
  return req;
}

Result<HttpRequest> BuildRequest(const std::string& server, std::string method, std::string_view operationPath,
                                 const QueryValues& query, std::string body, const std::string& contentType) {
  auto url = OperationURL(server, operationPath, query);
  if (!url) return url.error();
  return NewRequest(std::move(method), std::move(*url), std::move(body), contentType);
}

namespace {

Result<void> ApplyEditors(const std::vector<RequestEditorFn>& editors, const Context& ctx, HttpRequest& req) {
  for (const auto& editor : editors) {
    if (!editor) continue;
    if (auto edited = editor(ctx, req); !edited) return edited.error();
  }
  return Ok();
}

}  // namespace

Result<HttpResponse> Send(const ClientBase& client, const Context& ctx, HttpRequest req,
                          const std::vector<RequestEditorFn>& callEditors) {
  // The request is this function's own, so the sender may consume it: CurlDoer empties the body
  // once it is sent and the final answer has begun. The context is set first, so editors find it
  // in the request.
  req.ctx = ctx;
  if (auto r = ApplyEditors(client.RequestEditors, ctx, req); !r) return r.error();
  if (auto r = ApplyEditors(callEditors, ctx, req); !r) return r.error();
  // Reached when a ClientBase was filled in without NewClientBase, which sets a default sender.
  if (!client.Client) return Error("no HTTP client");
  return client.Client->Do(req);
}

Result<HttpResponse> Send(const ClientBase& client, const Context& ctx, Result<HttpRequest> req,
                          const std::vector<RequestEditorFn>& callEditors) {
  if (!req) return req.error();
  return Send(client, ctx, std::move(*req), callEditors);
}

}  // namespace halvo::apiclient
