/*
 * Carries one verify or restore from its start request to an exit status. The caller's `start`
 * sends the request, StartedJob checks the answer, FollowCopyJob polls until the job has ended,
 * and the final record is printed as JSON or as the caller's text. An error on the way returns
 * before exitStatus is set.
 */
#include "cli/cmd/copy_job_command.h"

#include "cli/cmd/copy_job_watch.h"
#include "cli/cmd/interrupt_watch.h"
#include "cli/tabwriter.h"

namespace halvo::cli {

Result<void> RunCopyJob(CommandEnv& env, const char* what, const StartJob& start, const OutputFlag& output,
                        JobText text, const InterruptWatch& interrupt, int& exitStatus) {
  codegen::CopyJobClient jobs(env.Base());
  auto started = StartedJob(start(jobs, env.CallCtx()), what);
  if (!started) return started.error();
  auto ended = FollowCopyJob(env, jobs, std::move(*started), interrupt, *StderrWriter());
  if (!ended) return ended.error();
  // Checked before the output branches: a failed job prints no record, not even as JSON.
  if (ended->State == job_state::kFailed) return Error(ended->Error.value_or(std::string("the ") + what + " failed"));
  if (output.JSON()) {
    if (auto written = WriteJSON(env.Out(), nlohmann::json(*ended)); !written) return written;
  } else if (ended->State == job_state::kDone) {
    TabWriter writer(env.Out(), TabWriterSettings{0, 0, 3, ' ', false});
    if (auto written = writer.Write(text(*ended)); !written) return written;
    if (auto flushed = writer.Flush(); !flushed) return flushed;
  }
  if (ended->State == job_state::kStopped) {
    if (!output.JSON()) (void)env.Out().Write(std::string("The ") + what + " was stopped.\n");
    exitStatus = kInterruptedStatus;
  } else {
    // A record without Matches counts as a mismatch, status 1.
    exitStatus = ended->Matches.value_or(false) ? 0 : 1;
  }
  return Ok();
}

}  // namespace halvo::cli
