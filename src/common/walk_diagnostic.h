// The walks' diagnostics ("Skipping …", "Error processing file …") go
// straight to standard error with the local time in front, not through the
// logger, one write per line so that lines of concurrent walks do not
// interleave.
#pragma once

#include <string>

#include "common/local_time.h"
#include "common/writer.h"

namespace halvo {

inline void WriteDiagnostic(const std::string& message) {
  (void)StderrWriter()->Write(LocalTimestampPrefix() + message);
}

}  // namespace halvo
