// Naming the calling thread, so that debuggers and sanitizer reports tell
// threads apart. Where the system cannot name threads this does nothing.
#pragma once

namespace halvo::platform {

// Names the calling thread; names longer than 15 bytes are cut there (the
// Linux limit, and the shortest among the systems).
void SetThreadName(const char* name);

}  // namespace halvo::platform
