/*
 * Follows one job by polling until its state is no longer running. StartedJob yields the first
 * record, each poll replaces it with a newer one, and ProgressText words its counters for standard
 * error. An interrupt only breaks the first polling loop; the stop request and a second,
 * time-limited loop then follow. A failed request ends the following at once with its error.
 */
#include "cli/cmd/copy_job_watch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "cli/cmd/answer.h"
#include "cli/cmd/format.h"

namespace halvo::cli {

namespace {

using namespace std::chrono_literals;

// The pause between polls grows with the job's age, a tenth of it, from
// 20 ms to half a second: a short job ends the command soon after it, and
// a long one costs two requests a second.
constexpr auto kFirstPoll = 20ms;
constexpr auto kPollInterval = 500ms;
// Where standard error is no terminal (a log), a line this often at most.
constexpr auto kLogLineInterval = 5s;
// How long a stopped job may take to end before the command gives up.
constexpr auto kStopLimit = 10s;

// A comma goes before a digit when the digits from it to the end are a multiple of three: in
// "1234" that is the 2, giving "1,234".
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Rounds up, so 0.2 s shows as "1 s" and not "0 s". From an hour on the seconds are dropped: 3725
// s gives "1 h 2 min".
std::string Duration(double seconds) {
  auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

Result<CopyJob> Poll(CommandEnv& env, const codegen::CopyJobClient& jobs, const std::string& id) {
  auto answer = jobs.GetCopyJob(env.CallCtx(), id);
  if (!answer) return answer.error();
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  if (!answer->JSON200) return Error("invalid response when getting job " + id);
  return *answer->JSON200;
}

}  // namespace

std::string ProgressText(const CopyJobProgress& p) {
  std::string total = Grouped(p.FilesTotal) + (p.TotalsKnown ? "" : "+");
  std::string out = fmt::format("{} of {} files, {} of {}", Grouped(p.FilesDone), total, formatBytes(p.BytesDone),
                                formatBytes(p.BytesTotal));
  // The rate is the average over the whole elapsed time, not the current speed, and this check
  // keeps both divisors above zero. 20 bytes in 4 s make 5 bytes/s, so 80 more bytes take about 16
  // s.
  if (p.ElapsedSeconds > 0 && p.BytesDone > 0) {
    double rate = static_cast<double>(p.BytesDone) / p.ElapsedSeconds;
    out += ", " + formatBytesInFloat(static_cast<float>(rate)) + "/s";
    if (p.TotalsKnown && p.BytesTotal > p.BytesDone) {
      out += ", about " + Duration(static_cast<double>(p.BytesTotal - p.BytesDone) / rate) + " left";
    }
  }
  return out;
}

Result<CopyJob> StartedJob(const Result<codegen::CopyJobResponse>& answer, const char* what) {
  if (!answer) return answer.error();
  if (answer->StatusCode() != 202) return FailedAnswer(answer->Status(), answer->Body);
  if (!answer->JSON202) return Error(std::string("invalid response when starting the ") + what);
  return *answer->JSON202;
}

Result<CopyJob> FollowCopyJob(CommandEnv& env, const codegen::CopyJobClient& jobs, CopyJob job,
                              const InterruptWatch& interrupt, Writer& err) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  auto lastLine = std::chrono::steady_clock::now();
  bool shown = false;
  // In a log the first poll that finds the job running writes a line at once; later ones wait for
  // the interval. The last line is written only if an earlier one was, so a job that has ended by
  // the first poll leaves no progress line there.
  auto show = [&](const CopyJob& j, bool last) {
    auto now = std::chrono::steady_clock::now();
    if (terminal) {
      (void)err.Write("\r\x1b[K" + j.Kind + ": " + ProgressText(j.Progress) + (last ? "\n" : ""));
    } else if (last ? shown : !shown || now - lastLine >= kLogLineInterval) {
      (void)err.Write(j.Kind + ": " + ProgressText(j.Progress) + "\n");
      lastLine = now;
      shown = true;
    }
  };
  const auto started = std::chrono::steady_clock::now();
  while (job.State == job_state::kRunning) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // At an age of 1 s the pause is 100 ms; the upper bound is reached at 5 s.
    auto pause = std::clamp<std::chrono::milliseconds>(age / 10, kFirstPoll, kPollInterval);
    // An interrupt cuts the pause short and leaves the state at running, which leads to the stop
    // below.
    if (!interrupt.Stopped().SleepFor(pause)) break;
    auto polled = Poll(env, jobs, job.ID);
    if (!polled) return polled.error();
    job = std::move(*polled);
    show(job, job.State != job_state::kRunning);
  }
  if (job.State != job_state::kRunning) return job;

  // Interrupted: the job stops on the agent too, and its end is awaited.
  if (terminal) (void)err.Write("\n");
  (void)err.Write("stopping the " + job.Kind + "...\n");
  auto stopped = jobs.StopCopyJob(env.CallCtx(), job.ID);
  if (!stopped) return stopped.error();
  if (stopped->StatusCode() != 200) return FailedAnswer(stopped->Status(), stopped->Body);
  // A time limit of its own, not the interrupt's context: that one is already cancelled and would
  // end the first pause at once.
  Context limit = env.CallCtx().WithTimeout(kStopLimit);
  while (job.State == job_state::kRunning) {
    if (!limit.SleepFor(kFirstPoll)) return Error("the " + job.Kind + " did not stop in time");
    auto polled = Poll(env, jobs, job.ID);
    if (!polled) return polled.error();
    job = std::move(*polled);
  }
  // The state need not be "stopped": the job may have ended by itself first.
  return job;
}

}  // namespace halvo::cli
