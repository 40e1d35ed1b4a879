// What `backups verify` and `backups restore` share: start a job, follow it
// to its end, print it, and turn its outcome into the exit status.
#pragma once

#include <functional>

#include "cli/cmd/command_env.h"
#include "cli/cmd/interrupt_watch.h"
#include "cli/cmd/output_format.h"
#include "cli/codegen/copy_job_client.h"
#include "records/copy_job.h"

namespace halvo::cli {

using StartJob = std::function<Result<codegen::CopyJobResponse>(const codegen::CopyJobClient&, const Context&)>;
using JobText = std::string (*)(const CopyJob&);

Result<void> RunCopyJob(CommandEnv& env, const char* what, const StartJob& start, const OutputFlag& output,
                        JobText text, const InterruptWatch& interrupt, int& exitStatus);

}  // namespace halvo::cli
