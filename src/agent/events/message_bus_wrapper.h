// MessageBus: the agent's handle on the device's message bus. It offers the
// client's operations, publishes backup events (PublishEventWrapper) and
// registers the catalogue's event types at start-up (RegisterEventTypes).
//
// One instance per process, created at start-up and shared by every task;
// all operations are thread-safe. Publications run on a context of the
// MessageBus's own, not the caller's, so finishing or cancelling a run does
// not abort an event on its way. Destroying the MessageBus cancels the
// publications still under way and waits for them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/background_tasks.h"
#include "apiclient/client_base.h"
#include "common/context.h"
#include "device/message_bus/client.h"

namespace halvo {

class MessageBus {
 public:
  // `authEditor` adds the device access token to a request; it is asked at
  // every call and may add nothing. An empty function is never called.
  MessageBus(std::shared_ptr<message_bus::ClientWithResponses> client, apiclient::RequestEditorFn authEditor);
  ~MessageBus();
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;

  // Every operation of the message bus client.
  message_bus::ClientWithResponses& Client() { return *client_; }

  // Publishes one event of `eventType` and returns when it is done: the run
  // property map that `ctx` carries (if any), every value as plain text, with
  // `properties` overriding equal keys. Failures are logged, never retried.
  // A publication that gets no answer within the publish time limit (30 s)
  // is aborted and logged as failed, so a silent bus cannot hold a worker.
  void PublishEventWrapper(const Context& ctx, const message_bus::EventType& eventType,
                           const std::map<std::string, std::string>& properties = {});

  // PublishEventWrapper on a short task of its own, which nobody awaits: the
  // event carries the map's values as they are at this call.
  void PublishEventAsync(const Context& ctx, const message_bus::EventType& eventType,
                         std::map<std::string, std::string> properties = {});

  // The registration task: one second after the start and then once a second
  // until the device answers 200 to the registration of EventTypes. Returns
  // then, or as soon as `ctx` is cancelled (a call under way is aborted).
  void RegisterEventTypes(const Context& ctx);

  // For tests: a shorter publish time limit.
  void SetPublishTimeout(std::chrono::milliseconds timeout) { publishTimeout_ = timeout; }

 private:
  std::vector<apiclient::RequestEditorFn> Editors() const;

  std::shared_ptr<message_bus::ClientWithResponses> client_;
  apiclient::RequestEditorFn authEditor_;
  // Parent of every call's context; cancelled when the MessageBus goes.
  Context root_ = Context::Background();
  std::chrono::milliseconds publishTimeout_{30000};
  BackgroundTasks publications_;  // last: joined before the rest goes away
};

// The MessageBus for the device gateway at `gatewayURL`: its client's base URL
// is gatewayURL (without trailing "/") + "/v2/message_bus" + "/". `options` come after the one that
// sets the base URL (tests pass a sender). The client's construction error is
// returned.
Result<std::shared_ptr<MessageBus>> NewMessageBus(const std::string& gatewayURL, apiclient::RequestEditorFn authEditor,
                                                  std::vector<apiclient::ClientOption> options = {});

}  // namespace halvo
