// The part every generated client shares: the base URL, the sender, the
// client-wide request editors, construction options, and sending a built
// request through the editors.
//
// A ClientBase is not changed after construction, so one client may be used
// from many threads at once; request editors must then be safe to call
// concurrently too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/http.h"
#include "apiclient/url.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::apiclient {

// May change the outgoing request (typically add a header). An error stops
// the call before anything is sent.
using RequestEditorFn = std::function<Result<void>(const Context&, HttpRequest&)>;

struct ClientBase {
  // The base URL; ends with "/" once the client is constructed.
  std::string Server;
  std::shared_ptr<HttpRequestDoer> Client;
  // Applied to every request, before the call's own editors.
  std::vector<RequestEditorFn> RequestEditors;
};

// Receives the client under construction and may set any member.
using ClientOption = std::function<Result<void>(ClientBase&)>;

// Sets Server = server, applies `options` in order (the first error aborts
// construction and is returned), appends "/" to Server when missing, and uses
// DefaultHttpClient() when no sender was set.
Result<ClientBase> NewClientBase(const std::string& server, const std::vector<ClientOption>& options);

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
// Appends a client-wide editor.
ClientOption WithRequestEditorFn(RequestEditorFn editor);
// Replaces Server.
ClientOption WithBaseURL(std::string server);

// A request for `url` with `method`; a non-empty `contentType` becomes the
// Content-Type header.
HttpRequest NewRequest(std::string method, std::string url, std::string body = {}, const std::string& contentType = {});

// The request of an operation: its URL from `server`, the operation path
// and the query (see OperationURL), or the URL's error.
Result<HttpRequest> BuildRequest(const std::string& server, std::string method, std::string_view operationPath,
                                 const QueryValues& query = {}, std::string body = {},
                                 const std::string& contentType = {});

// Attaches `ctx` to `req`, applies the client's editors then `callEditors` in
// order (the first error is returned and nothing is sent), then sends.
Result<HttpResponse> Send(const ClientBase& client, const Context& ctx, HttpRequest req,
                          const std::vector<RequestEditorFn>& callEditors);
// As above for a request that may have failed to build: its error is
// returned and nothing is sent.
Result<HttpResponse> Send(const ClientBase& client, const Context& ctx, Result<HttpRequest> req,
                          const std::vector<RequestEditorFn>& callEditors);

// A typed call: the transport error unchanged, otherwise what `parse` makes
// of the raw answer.
template <typename Parse>
auto ParseWith(Result<HttpResponse> raw, Parse&& parse) -> decltype(parse(std::move(*raw))) {
  if (!raw) return raw.error();
  return parse(std::move(*raw));
}

}  // namespace halvo::apiclient
