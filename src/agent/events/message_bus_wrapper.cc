/*
 * Sends the agent's events to the message bus and registers their types there. The two publish
 * methods merge the run's property map with the event's own properties; the synchronous one makes
 * the call, and the asynchronous one copies the texts first and leaves that call to a background
 * task. Calls run under contexts derived from root_, so cancelling it reaches those in progress.
 * Publishing is tried once and a failure is only logged, whereas registration repeats until it
 * succeeds or its context ends.
 */
#include "agent/events/message_bus_wrapper.h"

#include <chrono>

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"
#include "common/bounded_text.h"
#include "common/logger.h"

namespace halvo {

using namespace std::chrono_literals;

MessageBus::MessageBus(std::shared_ptr<message_bus::ClientWithResponses> client, apiclient::RequestEditorFn authEditor)
    : client_(std::move(client)), authEditor_(std::move(authEditor)) {}

MessageBus::~MessageBus() {
  // Cancel comes first so that JoinAll need not wait out a slow call. The tasks hold a plain
  // `this`, so they must be joined before the members go away.
  root_.Cancel();
  publications_.JoinAll();
}

std::vector<apiclient::RequestEditorFn> MessageBus::Editors() const {
  // An empty function is left out, so the list holds only editors that can be called.
  if (!authEditor_) return {};
  return {authEditor_};
}

void MessageBus::PublishEventWrapper(const Context& ctx, const message_bus::EventType& eventType,
                                     const std::map<std::string, std::string>& properties) {
  message_bus::PublishEventJSONRequestBody body;
  if (auto map = PropertyMapFromContext(ctx)) {
    for (const auto& [key, value] : map->Snapshot()) body[key] = PropertyText(value);
  }
  // Written second, so the event's own value replaces the run's under an equal key.
  for (const auto& [key, value] : properties) body[key] = value;

  // `ctx` supplies only the property map: ending it does not stop the call, which is limited by
  // publishTimeout_ and root_.
  Context call = root_.WithTimeout(publishTimeout_);
  auto resp = client_->PublishEventWithResponse(call, EventSourceID, eventType.Name, body, Editors());
  call.Cancel();
  if (!resp) {
    Log().Error("failed to publish event %s: %s", eventType.Name, resp.error().text());
    return;
  }
  if (resp->StatusCode() != 200) Log().Error("failed to publish event %s: %s", eventType.Name, resp->Status());
}

void MessageBus::PublishEventAsync(const Context& ctx, const message_bus::EventType& eventType,
                                   std::map<std::string, std::string> properties) {
  // The run's map is copied now: the event says what the run said when it
  // published, however late the task sends it.
  std::map<std::string, std::string> body;
  if (auto map = PropertyMapFromContext(ctx)) {
    for (const auto& [key, value] : map->Snapshot()) body[key] = PropertyText(value);
  }
  // insert_or_assign, because a plain insert would keep the run's value where both have the key.
  for (auto& [key, value] : properties) body.insert_or_assign(key, std::move(value));
  publications_.Start("publish-event", [this, eventType, body = std::move(body)](const Context&) {
    // The background context carries no run map, so the copied body is sent as it is, without
    // values the run has changed since.
    PublishEventWrapper(Context::Background(), eventType, body);
  });
}

void MessageBus::RegisterEventTypes(const Context& ctx) {
  // The pause also precedes the first attempt, and each `continue` below comes back to it, so
  // failed attempts are spaced by a second.
  while (ctx.SleepFor(1s)) {
    // Not the task's context, so that nothing but shutdown aborts a call:
    // cancelling the task's context (the agent stopping) aborts it too.
    Context call = root_.WithCancel();
    std::optional<Result<message_bus::RegisterEventTypesResponse>> resp;
    {
      // If the token has already been stopped, the callback runs at once in the constructor.
      // Leaving the block unregisters it, so it is tied to this attempt only.
      std::stop_callback stopWithTask(ctx.Token(), [call] { call.Cancel(); });
      resp.emplace(client_->RegisterEventTypesWithResponse(call, EventTypes, Editors()));
    }
    call.Cancel();
    // Tested before the result, so a call aborted by the stopping agent is not logged as a failed
    // registration.
    if (ctx.Done()) return;
    if (!*resp) {
      Log().Error("Could not register event types: %s", resp->error().text());
      continue;
    }
    if ((*resp)->StatusCode() != 200) {
      // The body comes from the other side and can have any length, so it is bounded for the log.
      Log().Error("Could not register event types: %s (%s)", BoundedText((*resp)->Body), (*resp)->Status());
      continue;
    }
    return;
  }
}

Result<std::shared_ptr<MessageBus>> NewMessageBus(const std::string& gatewayURL, apiclient::RequestEditorFn authEditor,
                                                  std::vector<apiclient::ClientOption> options) {
  // A gateway given as "http://host:port/" must not give "//v2/message_bus".
  std::string gateway = gatewayURL;
  while (!gateway.empty() && gateway.back() == '/') gateway.pop_back();
  // Placed ahead of the caller's options, which keep their own order behind it.
  options.insert(options.begin(), apiclient::WithBaseURL(gateway + "/v2/message_bus"));
  auto client = message_bus::NewClientWithResponses("", std::move(options));
  if (!client) return client.error();
  return std::make_shared<MessageBus>(std::move(*client), std::move(authEditor));
}

}  // namespace halvo
