// The agent's client of the device's message bus (under the gateway's
// /v2/message_bus): the whole service interface as raw operations, and the
// typed forms of the two the agent calls, PublishEvent and
// RegisterEventTypes. The subscribe and poll operations send one plain
// request and hand back the raw answer; no streaming protocol is spoken.
//
// A constructed client is not changed afterwards and may be used from any
// number of threads; each call owns its request and answer. A non-2xx answer
// is no error here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client_base.h"
#include "apiclient/response.h"
#include "device/message_bus/records.h"

namespace halvo::message_bus {

using apiclient::ClientOption;
using apiclient::HttpRequest;
using apiclient::HttpResponse;
using apiclient::RequestEditorFn;

// The answer to PublishEvent with its body decoded by status. ParsePublishEventResponse ties each
// field to one code, so a 400 answer belongs to JSON400. The fields are optional, so test one
// before reading it. What TakeRawResponse takes over from the raw answer sits in the ResponseBase
// part, which is where to look for a status that has no field.
struct PublishEventResponse : apiclient::ResponseBase {
  // The one slot that holds an Event; both error slots hold a BaseResponse.
  std::optional<Event> JSON200;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON404;
};

// The answer to RegisterEventTypes. Its success slot holds a BaseResponse too, so all three fields
// share one type and only the field's name tells success from failure. Here 409 has a slot and 404
// has none.
struct RegisterEventTypesResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON409;
};

// Request builders: the unsent request, or the error of a bad server URL or
// an unencodable body.
Result<HttpRequest> NewSubscribeActionWSRequest(const std::string& server, const std::string& sourceID,
                                                const SubscribeActionWSParams& params);
// Encodes the body as JSON, then relies on the WithBody form for the path and method.
Result<HttpRequest> NewTriggerActionRequest(const std::string& server, const std::string& sourceID,
                                            const std::string& name, const TriggerActionJSONRequestBody& body);
// Does no encoding of its own, so contentType must describe what body really holds.
Result<HttpRequest> NewTriggerActionRequestWithBody(const std::string& server, const std::string& sourceID,
                                                    const std::string& name, const std::string& contentType,
                                                    std::string body);
Result<HttpRequest> NewGetActionTypesRequest(const std::string& server);
// Encodes the vector as a single JSON body; one request carries all the types.
Result<HttpRequest> NewRegisterActionTypesRequest(const std::string& server, const std::vector<ActionType>& body);
Result<HttpRequest> NewRegisterActionTypesRequestWithBody(const std::string& server, const std::string& contentType,
                                                          std::string body);
Result<HttpRequest> NewGetActionTypesBySourceIDRequest(const std::string& server, const std::string& sourceID);
// Both IDs are needed here, source first; with the source alone use
// NewGetActionTypesBySourceIDRequest.
Result<HttpRequest> NewGetActionTypeRequest(const std::string& server, const std::string& sourceID,
                                            const std::string& name);
// An unset Names adds no names to the query.
Result<HttpRequest> NewSubscribeEventWSRequest(const std::string& server, const std::string& sourceID,
                                               const SubscribeEventWSParams& params);
// The source and the event name go into the path, and only body is encoded as JSON. An encoding
// error is returned in place of a request.
Result<HttpRequest> NewPublishEventRequest(const std::string& server, const std::string& sourceID,
                                           const std::string& name, const PublishEventJSONRequestBody& body);
// The form both ways of publishing end in, so a change to its path or answer limit also affects
// NewPublishEventRequest.
Result<HttpRequest> NewPublishEventRequestWithBody(const std::string& server, const std::string& sourceID,
                                                   const std::string& name, const std::string& contentType,
                                                   std::string body);
Result<HttpRequest> NewGetEventTypesRequest(const std::string& server);
// Ends in the WithBody form below with the content type application/json.
Result<HttpRequest> NewRegisterEventTypesRequest(const std::string& server, const std::vector<EventType>& body);
Result<HttpRequest> NewRegisterEventTypesRequestWithBody(const std::string& server, const std::string& contentType,
                                                         std::string body);
Result<HttpRequest> NewGetEventTypesBySourceIDRequest(const std::string& server, const std::string& sourceID);
Result<HttpRequest> NewGetEventTypeRequest(const std::string& server, const std::string& sourceID,
                                           const std::string& name);
// Asks for /socket.io without a final slash; the SIO2 builders ask for /socket.io/. The pairs are
// otherwise alike.
Result<HttpRequest> NewSubscribeSIORequest(const std::string& server);
Result<HttpRequest> NewPollSIORequest(const std::string& server);
Result<HttpRequest> NewSubscribeSIO2Request(const std::string& server);
Result<HttpRequest> NewPollSIO2Request(const std::string& server);

// Takes the answer by value, so move it in. The error returned is one of decoding; a 400 or 404
// answer is still a result, with its own slot to look at.
Result<PublishEventResponse> ParsePublishEventResponse(HttpResponse raw);
// Expects the answer to a RegisterEventTypes request. Given another operation's answer it would
// decode against the wrong types, as nothing in HttpResponse's use here ties it to a request.
Result<RegisterEventTypesResponse> ParseRegisterEventTypesResponse(HttpResponse raw);

// The raw operations: build, apply editors, send; the raw answer or error.
class ClientInterface {
 public:
  // Allows an implementation to be destroyed through a pointer to this interface.
  virtual ~ClientInterface() = default;
  // Each operation takes its editors last, empty by default. Client repeats these defaults, and
  // the two must stay equal: a default argument comes from the static type of the call, not from
  // the override that runs, so a difference would make the same call behave differently through
  // Client and through ClientInterface.
  virtual Result<HttpResponse> SubscribeActionWS(const Context& ctx, const std::string& sourceID,
                                                 const SubscribeActionWSParams& params,
                                                 std::vector<RequestEditorFn> editors = {}) = 0;
  // Each operation with a typed body has a WithBody twin for text that is already encoded. Both
  // are virtual on their own, so an implementation has to supply the two separately.
  virtual Result<HttpResponse> TriggerAction(const Context& ctx, const std::string& sourceID, const std::string& name,
                                             const TriggerActionJSONRequestBody& body,
                                             std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> TriggerActionWithBody(const Context& ctx, const std::string& sourceID,
                                                     const std::string& name, const std::string& contentType,
                                                     std::string body, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetActionTypes(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> RegisterActionTypes(const Context& ctx, const std::vector<ActionType>& body,
                                                   std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> RegisterActionTypesWithBody(const Context& ctx, const std::string& contentType,
                                                           std::string body,
                                                           std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetActionTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                                        std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetActionType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                             std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> SubscribeEventWS(const Context& ctx, const std::string& sourceID,
                                                const SubscribeEventWSParams& params,
                                                std::vector<RequestEditorFn> editors = {}) = 0;
  // ClientWithResponses publishes through this method, not through PublishEventWithBody, so this
  // is the one a substitute implementation must answer for the typed form to work.
  virtual Result<HttpResponse> PublishEvent(const Context& ctx, const std::string& sourceID, const std::string& name,
                                            const PublishEventJSONRequestBody& body,
                                            std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> PublishEventWithBody(const Context& ctx, const std::string& sourceID,
                                                    const std::string& name, const std::string& contentType,
                                                    std::string body, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetEventTypes(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  // The typed registration in ClientWithResponses calls this method and decodes the answer it
  // returns.
  virtual Result<HttpResponse> RegisterEventTypes(const Context& ctx, const std::vector<EventType>& body,
                                                  std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> RegisterEventTypesWithBody(const Context& ctx, const std::string& contentType,
                                                          std::string body,
                                                          std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetEventTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                                       std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetEventType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                            std::vector<RequestEditorFn> editors = {}) = 0;
  // The four socket.io operations take neither IDs nor a body; an editor is the caller's way to
  // add to the request.
  virtual Result<HttpResponse> SubscribeSIO(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> PollSIO(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> SubscribeSIO2(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> PollSIO2(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
};

// The implementation that sends over HTTP. Its methods keep no state between calls: each reads
// base_, builds one request and passes it to apiclient::Send.
class Client : public ClientInterface {
 public:
  // Takes over a finished base and checks nothing itself. NewClient is the route that builds the
  // base from a server and options and reports what is wrong with them.
  explicit Client(apiclient::ClientBase base) : base_(std::move(base)) {}
  // The reference points into this client, so it must not outlive it; being const, it gives no way
  // to swap the server or other settings under a running call.
  const apiclient::ClientBase& Base() const { return base_; }

  // The overrides keep the interface's order and its empty editor defaults; change both
  // declarations together.
  Result<HttpResponse> SubscribeActionWS(const Context& ctx, const std::string& sourceID,
                                         const SubscribeActionWSParams& params,
                                         std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> TriggerAction(const Context& ctx, const std::string& sourceID, const std::string& name,
                                     const TriggerActionJSONRequestBody& body,
                                     std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> TriggerActionWithBody(const Context& ctx, const std::string& sourceID, const std::string& name,
                                             const std::string& contentType, std::string body,
                                             std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetActionTypes(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> RegisterActionTypes(const Context& ctx, const std::vector<ActionType>& body,
                                           std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> RegisterActionTypesWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                                   std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetActionTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                                std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetActionType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                     std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> SubscribeEventWS(const Context& ctx, const std::string& sourceID,
                                        const SubscribeEventWSParams& params,
                                        std::vector<RequestEditorFn> editors = {}) override;
  // Gives back the undecoded answer; pass it to ParsePublishEventResponse, or call
  // PublishEventWithResponse to have both steps done.
  Result<HttpResponse> PublishEvent(const Context& ctx, const std::string& sourceID, const std::string& name,
                                    const PublishEventJSONRequestBody& body,
                                    std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> PublishEventWithBody(const Context& ctx, const std::string& sourceID, const std::string& name,
                                            const std::string& contentType, std::string body,
                                            std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetEventTypes(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  // For the decoded form use RegisterEventTypesWithResponse, which runs this and then its parser.
  Result<HttpResponse> RegisterEventTypes(const Context& ctx, const std::vector<EventType>& body,
                                          std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> RegisterEventTypesWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                                  std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetEventTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                               std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetEventType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                    std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> SubscribeSIO(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> PollSIO(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> SubscribeSIO2(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> PollSIO2(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;

 private:
  // Set once by the constructor. Server is read from it for each request, and the whole base goes
  // to Send, so a change to it would touch every later call.
  apiclient::ClientBase base_;
};

// Returns the error of NewClientBase when the base cannot be made, and no client then. Without
// options the base gets an empty list.
Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options = {});

// Adds decoded answers on top of any ClientInterface. It holds no connection settings of its own:
// the raw client builds and sends the request, and this class only passes the result on to a
// parser. Operations without a typed form here are reached through Raw.
class ClientWithResponses {
 public:
  // The client must not be null: Raw and both typed calls dereference it without a check. Taking
  // the interface and not Client allows another implementation to be put underneath.
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}

  // The raw operations.
  ClientInterface& Raw() { return *client_; }

  // Check the Result first and then the slot for the status. A Result that holds a value means
  // that an answer arrived and was decoded, not that the event was accepted, since a 400 or 404 is
  // returned as a value too.
  Result<PublishEventResponse> PublishEventWithResponse(const Context& ctx, const std::string& sourceID,
                                                        const std::string& name,
                                                        const PublishEventJSONRequestBody& body,
                                                        std::vector<RequestEditorFn> editors = {});
  // A refusal comes back the same way as in PublishEventWithResponse; a 409 answer has its own
  // slot, JSON409, so a caller can tell it from a 400 without reading the body text.
  Result<RegisterEventTypesResponse> RegisterEventTypesWithResponse(const Context& ctx,
                                                                    const std::vector<EventType>& body,
                                                                    std::vector<RequestEditorFn> editors = {});

 private:
  // Shared, so the raw client lives at least as long as this wrapper and may also be used by
  // others. The reference from Raw does not extend that life.
  std::shared_ptr<ClientInterface> client_;
};

// NewClient wrapped; its error is returned unchanged.
Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options = {});

}  // namespace halvo::message_bus
