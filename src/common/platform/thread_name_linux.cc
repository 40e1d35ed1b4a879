// Linux (glibc): pthread_setname_np names any thread, here the caller.
#include <pthread.h>

#include <string>

#include "common/platform/thread_name.h"

namespace halvo::platform {

void SetThreadName(const char* name) {
  // The call refuses names past 15 bytes instead of shortening them.
  std::string cut(name, 0, 15);
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace halvo::platform
