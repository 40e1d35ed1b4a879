// The agent's main flow after the command line: configuration, device
// identification, the services and their tasks, then the wait for a signal
// or a server error, and the orderly exit.
#pragma once

#include <string>

#include "agent/runtime/settings.h"
#include "common/context.h"
#include "common/result.h"
#include "device/orvane_drive/orvane_drive_service.h"

namespace halvo {

// "http://host:port", the host in brackets when it is an IPv6 literal.
std::string ServiceURL(const std::string& host, const std::string& port);

// Asks the device-info service once a second, without limit, until it
// answers with the device's hash. Ends early only when ctx is cancelled.
Result<std::string> IdentifyDevice(const Context& ctx, orvane_drive::OrvaneDriveService& service);

// Runs the agent with the settings the command line gave. It ends the
// process itself: with status 0 after an orderly shutdown (tasks that are
// still running are not awaited), with status 1 at a fatal failure.
[[noreturn]] void RunAgent(const Settings& settings);

}  // namespace halvo
