// The text forms of an ended verify or restore job: the differences (the
// first 100, then how many more) as a table, and a closing summary line.
#pragma once

#include <string>

#include "records/copy_job.h"

namespace halvo::cli {

std::string VerifyText(const CopyJob& job);
std::string RestoreText(const CopyJob& job);

}  // namespace halvo::cli
