/*
 * Turns message-bus operations on actions, events, their types and the socket.io paths into HTTP
 * requests and sends them. A New...Request function builds the request; the matching Client method
 * hands the result, which may be an error, to apiclient::Send with the client's base and the
 * caller's editors. Operations with a JSON body come in pairs: the typed form encodes the body and
 * passes it to the WithBody form, which accepts a content type of the caller's choice.
 * ClientWithResponses adds a parse step for publishing events and registering event types. Every
 * request built here carries the same answer limit, kRecordAnswerBytes.
 */
#include "device/message_bus/client.h"

#include "apiclient/answer_limits.h"

namespace halvo::message_bus {

using apiclient::At;
using apiclient::BuildRequest;
using apiclient::DecodeSlots;
using apiclient::kRecordAnswerBytes;
using apiclient::LimitAnswer;
using apiclient::PathParam;
using apiclient::QueryValues;

// The source goes into the path and the names into the query, so source "s1" gives GET /action/s1
// with the names after it.
Result<HttpRequest> NewSubscribeActionWSRequest(const std::string& server, const std::string& sourceID,
                                                const SubscribeActionWSParams& params) {
  QueryValues q;
  // Unset Names leaves the query empty; {"a", "b"} adds two pairs, names=a and names=b.
  if (params.Names) q.AddEach("names", *params.Names);
  return LimitAnswer(BuildRequest(server, "GET", "/action/" + PathParam(sourceID), q), kRecordAnswerBytes);
}

// Encodes the property map and leaves the rest to the WithBody form, so the path and the answer
// limit are set in one place for both.
Result<HttpRequest> NewTriggerActionRequest(const std::string& server, const std::string& sourceID,
                                            const std::string& name, const TriggerActionJSONRequestBody& body) {
  auto encoded = json::Marshal(body);
  // An encoding error ends the call before a request is built.
  if (!encoded) return encoded.error();
  // The encoded text is not needed here again, so it is moved along instead of copied.
  return NewTriggerActionRequestWithBody(server, sourceID, name, "application/json", std::move(*encoded));
}

// The body goes out as given under contentType, so the caller has to make the two agree. Source
// "s1" and name "open" give POST /action/s1/open.
Result<HttpRequest> NewTriggerActionRequestWithBody(const std::string& server, const std::string& sourceID,
                                                    const std::string& name, const std::string& contentType,
                                                    std::string body) {
  // The empty braces stand for no query; they keep the body and content type in their argument
  // positions.
  return LimitAnswer(BuildRequest(server, "POST", "/action/" + PathParam(sourceID) + "/" + PathParam(name), {},
                                  std::move(body), contentType),
                     kRecordAnswerBytes);
}

// The path names no source. The two narrower lookups further down append a source, and then a
// source and a name.
Result<HttpRequest> NewGetActionTypesRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/action_type"), kRecordAnswerBytes);
}

// The list is encoded as a whole, each element through the to_json overload for ActionType, so one
// request registers several types. An empty list is not turned away here.
Result<HttpRequest> NewRegisterActionTypesRequest(const std::string& server, const std::vector<ActionType>& body) {
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();
  return NewRegisterActionTypesRequestWithBody(server, "application/json", std::move(*encoded));
}

// Uses the same path as NewGetActionTypesRequest; only the method separates registering from
// listing.
Result<HttpRequest> NewRegisterActionTypesRequestWithBody(const std::string& server, const std::string& contentType,
                                                          std::string body) {
  return LimitAnswer(BuildRequest(server, "POST", "/action_type", {}, std::move(body), contentType),
                     kRecordAnswerBytes);
}

// One segment after /action_type selects a source: "s1" gives /action_type/s1.
Result<HttpRequest> NewGetActionTypesBySourceIDRequest(const std::string& server, const std::string& sourceID) {
  return LimitAnswer(BuildRequest(server, "GET", "/action_type/" + PathParam(sourceID)), kRecordAnswerBytes);
}

// The source comes before the name in the path. Both are strings, so swapped arguments still
// compile but ask for a different type.
Result<HttpRequest> NewGetActionTypeRequest(const std::string& server, const std::string& sourceID,
                                            const std::string& name) {
  return LimitAnswer(BuildRequest(server, "GET", "/action_type/" + PathParam(sourceID) + "/" + PathParam(name)),
                     kRecordAnswerBytes);
}

// Differs from NewSubscribeActionWSRequest only in the path root, /event in place of /action; a
// change to how names are sent usually belongs in both.
Result<HttpRequest> NewSubscribeEventWSRequest(const std::string& server, const std::string& sourceID,
                                               const SubscribeEventWSParams& params) {
  QueryValues q;
  if (params.Names) q.AddEach("names", *params.Names);
  return LimitAnswer(BuildRequest(server, "GET", "/event/" + PathParam(sourceID), q), kRecordAnswerBytes);
}

// The JSON body holds just the properties; the source and the event name travel in the path.
Result<HttpRequest> NewPublishEventRequest(const std::string& server, const std::string& sourceID,
                                           const std::string& name, const PublishEventJSONRequestBody& body) {
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();
  return NewPublishEventRequestWithBody(server, sourceID, name, "application/json", std::move(*encoded));
}

// Takes the body by value and moves it on to BuildRequest, so a caller that moves its string in
// saves a copy. Source "s1" and name "opened" give POST /event/s1/opened.
Result<HttpRequest> NewPublishEventRequestWithBody(const std::string& server, const std::string& sourceID,
                                                   const std::string& name, const std::string& contentType,
                                                   std::string body) {
  return LimitAnswer(BuildRequest(server, "POST", "/event/" + PathParam(sourceID) + "/" + PathParam(name), {},
                                  std::move(body), contentType),
                     kRecordAnswerBytes);
}

Result<HttpRequest> NewGetEventTypesRequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/event_type"), kRecordAnswerBytes);
}

// Follows NewRegisterActionTypesRequest step by step, with the EventType encoding and the
// /event_type path.
Result<HttpRequest> NewRegisterEventTypesRequest(const std::string& server, const std::vector<EventType>& body) {
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();
  return NewRegisterEventTypesRequestWithBody(server, "application/json", std::move(*encoded));
}

// The body is not parsed or checked against contentType here; it has to be the complete list in
// encoded form.
Result<HttpRequest> NewRegisterEventTypesRequestWithBody(const std::string& server, const std::string& contentType,
                                                         std::string body) {
  return LimitAnswer(BuildRequest(server, "POST", "/event_type", {}, std::move(body), contentType), kRecordAnswerBytes);
}

Result<HttpRequest> NewGetEventTypesBySourceIDRequest(const std::string& server, const std::string& sourceID) {
  return LimitAnswer(BuildRequest(server, "GET", "/event_type/" + PathParam(sourceID)), kRecordAnswerBytes);
}

// Adds the name as a second segment to the path of the by-source lookup: /event_type/s1/opened for
// source "s1" and name "opened".
Result<HttpRequest> NewGetEventTypeRequest(const std::string& server, const std::string& sourceID,
                                           const std::string& name) {
  return LimitAnswer(BuildRequest(server, "GET", "/event_type/" + PathParam(sourceID) + "/" + PathParam(name)),
                     kRecordAnswerBytes);
}

// This path has no trailing slash, while NewSubscribeSIO2Request has one. They are different URLs
// that a server may route differently, so the two functions are not interchangeable.
Result<HttpRequest> NewSubscribeSIORequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/socket.io"), kRecordAnswerBytes);
}

// Shares its path with NewSubscribeSIORequest and differs by method only. It takes no payload, so
// the POST is built without a body argument.
Result<HttpRequest> NewPollSIORequest(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "POST", "/socket.io"), kRecordAnswerBytes);
}

// The trailing slash is the whole difference from NewSubscribeSIORequest and has to stay.
Result<HttpRequest> NewSubscribeSIO2Request(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "GET", "/socket.io/"), kRecordAnswerBytes);
}

Result<HttpRequest> NewPollSIO2Request(const std::string& server) {
  return LimitAnswer(BuildRequest(server, "POST", "/socket.io/"), kRecordAnswerBytes);
}

// Each At pairs a status with the field meant for it, so a 404 answer is matched with JSON404 and
// not with JSON200 or JSON400.
Result<PublishEventResponse> ParsePublishEventResponse(HttpResponse raw) {
  PublishEventResponse r;
  // This has to come first: it moves the raw answer into r, which DecodeSlots then works from.
  apiclient::TakeRawResponse(std::move(raw), r);
  // A decoding error replaces the whole response, so the caller does not get the raw answer in
  // that case.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(400, r.JSON400), At(404, r.JSON404)); !d) return d.error();
  return r;
}

// Takes the same steps as ParsePublishEventResponse, with 409 in place of 404. Handling a further
// status needs a field in the response type and an At entry here.
Result<RegisterEventTypesResponse> ParseRegisterEventTypesResponse(HttpResponse raw) {
  RegisterEventTypesResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(400, r.JSON400), At(409, r.JSON409)); !d) return d.error();
  return r;
}

// The build result is not checked here: Send receives the Result itself, request or error. The
// other Client methods rely on the same arrangement.
Result<HttpResponse> Client::SubscribeActionWS(const Context& ctx, const std::string& sourceID,
                                               const SubscribeActionWSParams& params,
                                               std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewSubscribeActionWSRequest(base_.Server, sourceID, params), editors);
}

Result<HttpResponse> Client::TriggerAction(const Context& ctx, const std::string& sourceID, const std::string& name,
                                           const TriggerActionJSONRequestBody& body,
                                           std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewTriggerActionRequest(base_.Server, sourceID, name, body), editors);
}

// Here contentType and body reach the request as the caller gave them; TriggerAction is the form
// that encodes a map as JSON.
Result<HttpResponse> Client::TriggerActionWithBody(const Context& ctx, const std::string& sourceID,
                                                   const std::string& name, const std::string& contentType,
                                                   std::string body, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(
      base_, ctx, NewTriggerActionRequestWithBody(base_.Server, sourceID, name, contentType, std::move(body)), editors);
}

Result<HttpResponse> Client::GetActionTypes(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetActionTypesRequest(base_.Server), editors);
}

Result<HttpResponse> Client::RegisterActionTypes(const Context& ctx, const std::vector<ActionType>& body,
                                                 std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewRegisterActionTypesRequest(base_.Server, body), editors);
}

Result<HttpResponse> Client::RegisterActionTypesWithBody(const Context& ctx, const std::string& contentType,
                                                         std::string body, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewRegisterActionTypesRequestWithBody(base_.Server, contentType, std::move(body)),
                         editors);
}

Result<HttpResponse> Client::GetActionTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                                      std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetActionTypesBySourceIDRequest(base_.Server, sourceID), editors);
}

Result<HttpResponse> Client::GetActionType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                           std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetActionTypeRequest(base_.Server, sourceID, name), editors);
}

Result<HttpResponse> Client::SubscribeEventWS(const Context& ctx, const std::string& sourceID,
                                              const SubscribeEventWSParams& params,
                                              std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewSubscribeEventWSRequest(base_.Server, sourceID, params), editors);
}

Result<HttpResponse> Client::PublishEvent(const Context& ctx, const std::string& sourceID, const std::string& name,
                                          const PublishEventJSONRequestBody& body,
                                          std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewPublishEventRequest(base_.Server, sourceID, name, body), editors);
}

// For a body that is already encoded; it skips the JSON step of PublishEvent but ends in the same
// request builder.
Result<HttpResponse> Client::PublishEventWithBody(const Context& ctx, const std::string& sourceID,
                                                  const std::string& name, const std::string& contentType,
                                                  std::string body, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(
      base_, ctx, NewPublishEventRequestWithBody(base_.Server, sourceID, name, contentType, std::move(body)), editors);
}

Result<HttpResponse> Client::GetEventTypes(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetEventTypesRequest(base_.Server), editors);
}

Result<HttpResponse> Client::RegisterEventTypes(const Context& ctx, const std::vector<EventType>& body,
                                                std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewRegisterEventTypesRequest(base_.Server, body), editors);
}

Result<HttpResponse> Client::RegisterEventTypesWithBody(const Context& ctx, const std::string& contentType,
                                                        std::string body, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewRegisterEventTypesRequestWithBody(base_.Server, contentType, std::move(body)),
                         editors);
}

Result<HttpResponse> Client::GetEventTypesBySourceID(const Context& ctx, const std::string& sourceID,
                                                     std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetEventTypesBySourceIDRequest(base_.Server, sourceID), editors);
}

Result<HttpResponse> Client::GetEventType(const Context& ctx, const std::string& sourceID, const std::string& name,
                                          std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetEventTypeRequest(base_.Server, sourceID, name), editors);
}

Result<HttpResponse> Client::SubscribeSIO(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewSubscribeSIORequest(base_.Server), editors);
}

Result<HttpResponse> Client::PollSIO(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewPollSIORequest(base_.Server), editors);
}

Result<HttpResponse> Client::SubscribeSIO2(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewSubscribeSIO2Request(base_.Server), editors);
}

Result<HttpResponse> Client::PollSIO2(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewPollSIO2Request(base_.Server), editors);
}

// The options are applied while the base is made. If that fails, its error is returned and no
// client exists.
Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options) {
  auto base = apiclient::NewClientBase(server, options);
  if (!base) return base.error();
  // The base is moved into the client, which from then on supplies the server for each request it
  // builds.
  return std::make_shared<Client>(std::move(*base));
}

// Passes the raw call's Result and the parser to ParseWith, so a failed call and an undecodable
// answer both reach the caller as an error of the one returned Result.
Result<PublishEventResponse> ClientWithResponses::PublishEventWithResponse(const Context& ctx,
                                                                           const std::string& sourceID,
                                                                           const std::string& name,
                                                                           const PublishEventJSONRequestBody& body,
                                                                           std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->PublishEvent(ctx, sourceID, name, body, std::move(editors)),
                              ParsePublishEventResponse);
}

// Works as PublishEventWithResponse does, with the parser that knows status 409.
Result<RegisterEventTypesResponse> ClientWithResponses::RegisterEventTypesWithResponse(
    const Context& ctx, const std::vector<EventType>& body, std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->RegisterEventTypes(ctx, body, std::move(editors)),
                              ParseRegisterEventTypesResponse);
}

// Builds two layers: the raw client first, then a wrapper that shares ownership of it. If the
// first fails, its error is returned and no wrapper is made.
Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options) {
  auto client = NewClient(server, std::move(options));
  if (!client) return client.error();
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

}  // namespace halvo::message_bus
