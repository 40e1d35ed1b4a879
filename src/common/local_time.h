#pragma once

#include <chrono>
#include <string>

namespace halvo {

// "2023/12/01 11:04:05 " in the local time zone: the header of every log line
// and of the scan's own lines on standard error.
std::string LocalTimestampPrefix(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace halvo
