// Following a verify or restore job of the agent to its end: polled (soon
// at first, then twice a second), its progress on standard error (files and bytes done, rate, time
// left), stopped on the agent when the user presses Ctrl-C.
#pragma once

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/interrupt_watch.h"
#include "cli/codegen/copy_job_client.h"
#include "common/result.h"
#include "common/writer.h"
#include "records/copy_job.h"

namespace halvo::cli {

// The exit status of a command stopped by Ctrl-C.
inline constexpr int kInterruptedStatus = 130;

// The job's record once it has ended. After an interrupt the job is stopped
// on the agent and its last record comes back (state "stopped").
Result<CopyJob> FollowCopyJob(CommandEnv& env, const codegen::CopyJobClient& jobs, CopyJob job,
                              const InterruptWatch& interrupt, Writer& err);

// One progress line: "1,234 of 5,000 files, 12 MB of 99 MB, 30.00 MB/s,
// about 3 s left".
std::string ProgressText(const CopyJobProgress& p);

// The job of a start answer (202), or the answer's error.
Result<CopyJob> StartedJob(const Result<codegen::CopyJobResponse>& answer, const char* what);

}  // namespace halvo::cli
