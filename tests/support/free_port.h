// A loopback port for a program that must listen where a peer already
// expects it (nginx, the agent's or the device's fixed ports in a test).
#pragma once

namespace halvo::testing {

// A port of 127.0.0.1 that was free a moment ago; 0 when none could be had.
// Another process may take it before it is used: callers that can, listen
// on port 0 instead.
int FreeLoopbackPort();

}  // namespace halvo::testing
