// The one line the agent's log gets for every run that ended: how it ended,
// what it sent and how long it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/backup/run_progress.h"

namespace halvo {

struct RunEnd {
  std::string folder;
  std::string cid;
  bool succeeded = true;
  std::string error;  // when it failed; only its first line is shown
  TransferSummary transfer;
  std::chrono::steady_clock::duration took{};
};

// "backup of folder /a ended: failed (cid Ab12: <error>); sent 2 of 3 files
// (1.5 MB), 1 failed, in 3.2 s"
std::string RunEndLine(const RunEnd& end);

// 512 bytes, 1.5 KB, 42.9 MB, 4.0 GB.
std::string ByteCountText(int64_t bytes);
// 0.4 s, 43.2 s, 2 min 5 s, 3 h 20 min.
std::string DurationText(std::chrono::steady_clock::duration d);

}  // namespace halvo
