// Telling the system how a file will be read, where it listens. Advice
// only: the reads are the same with or without it.
#pragma once

namespace halvo::platform {

// `fd` will be read from start to end once: read ahead more, keep less.
void AdviseSequentialRead(int fd);

}  // namespace halvo::platform
